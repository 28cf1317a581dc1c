// /__fake/...: what tests and the fake `lms` read and change. Never behind
// the token: like the real `lms`, which reaches LM Studio on its own
// channel, the fake one works whatever the REST interface demands.

#include "tests/fakes/routes.hpp"

namespace korvane::fakes {

namespace {

std::optional<std::int64_t> integer_field(const Json& body, const char* key) {
  if (body.contains(key) && body[key].is_number_integer()) return body[key].get<std::int64_t>();
  return std::nullopt;
}

std::uint64_t query_number(const httplib::Request& request, const char* key) {
  if (!request.has_param(key)) return 0;
  try {
    return std::stoull(request.get_param_value(key));
  } catch (const std::exception&) {
    throw HttpError{400, std::string("\"") + key + "\" must be a number"};
  }
}

Json instance_json(const InstanceView& view) {
  return Json{{"identifier", view.identifier}, {"model", view.model_key}, {"context_length", view.context_length},
              {"parallel", view.parallel}, {"ttl_seconds", view.ttl_seconds ? Json(*view.ttl_seconds) : Json()}};
}

}  // namespace

void add_admin_routes(httplib::Server& server, Engine& engine) {
  // Admin failures are plain {"error": text}, whatever the flavour.
  auto admin = [](httplib::Response& response, auto body) {
    try {
      body();
    } catch (const HttpError& error) {
      send_json(response, error.status, Json{{"error", error.message}});
    } catch (const nlohmann::json::exception& error) {
      send_json(response, 400, Json{{"error", error.what()}});
    }
  };

  server.Get("/__fake/state", [&engine, admin](const httplib::Request&, httplib::Response& response) {
    admin(response, [&] {
      Json state = engine.state_json();
      const Json script = engine.script();
      state["lms_version"] = script.contains("lms_version") && script["lms_version"].is_string() ? script["lms_version"]
                                                                                                 : Json("0.4.1");
      send_json(response, 200, state);
    });
  });
  server.Get("/__fake/requests", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] { send_json(response, 200, engine.requests_json(query_number(request, "after"))); });
  });
  server.Get("/__fake/events", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      const auto wait = std::min<std::uint64_t>(query_number(request, "wait_ms"), 10'000);
      send_json(response, 200, engine.events_after(query_number(request, "after"), std::chrono::milliseconds(wait)));
    });
  });
  server.Post("/__fake/script", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      engine.set_script(body_object(request));
      send_json(response, 200, Json{{"ok", true}});
    });
  });
  server.Post("/__fake/lms/invoked", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      const Json body = body_object(request);
      std::string line = "lms";
      for (const auto& arg : body.value("argv", Json::array()))
        if (arg.is_string()) line += " " + arg.get<std::string>();
      engine.log_request(Json{{"method", "LMS"}, {"path", line}, {"argv", body.value("argv", Json::array())}});
      send_json(response, 200, Json{{"ok", true}});
    });
  });
  server.Post("/__fake/lms/load", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      const Json body = body_object(request);
      if (!engine.daemon_running()) throw HttpError{503, "LM Studio is not running."};
      std::optional<std::string> identifier;
      if (body.contains("identifier") && body["identifier"].is_string()) identifier = body["identifier"].get<std::string>();
      const auto started = std::chrono::steady_clock::now();
      auto instance = engine.load(body.value("model", ""), identifier, integer_field(body, "context_length"),
                                  integer_field(body, "ttl_seconds"));
      Json out = instance_json(engine.view(*instance));
      out["load_time_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      send_json(response, 200, out);
    });
  });
  server.Post("/__fake/lms/unload", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      const Json body = body_object(request);
      if (!engine.daemon_running()) throw HttpError{503, "LM Studio is not running."};
      if (body.value("all", false)) {
        send_json(response, 200, Json{{"unloaded", engine.unload_all()}});
        return;
      }
      const std::string id = body.value("identifier", "");
      if (!engine.unload(id)) throw HttpError{404, "No loaded model with the identifier \"" + id + "\"."};
      send_json(response, 200, Json{{"unloaded", 1}});
    });
  });
  server.Post("/__fake/lms/estimate", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      const Json body = body_object(request);
      if (!engine.daemon_running()) throw HttpError{503, "LM Studio is not running."};
      const std::string model = body.value("model", "");
      const auto [total, gpu] = engine.estimate(model, integer_field(body, "context_length"));
      send_json(response, 200, Json{{"model", model}, {"total_bytes", total}, {"gpu_bytes", gpu}});
    });
  });
  server.Post("/__fake/lms/server", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      const Json body = body_object(request);
      const std::string action = body.value("action", "");
      if (action != "start" && action != "stop") throw HttpError{400, "action must be start or stop"};
      std::optional<int> port;
      if (auto value = integer_field(body, "port")) port = static_cast<int>(*value);
      engine.set_server_running(action == "start", port);
      send_json(response, 200, Json{{"running", action == "start"}, {"port", engine.state_json()["port"]}});
    });
  });
  server.Post("/__fake/lms/daemon", [&engine, admin](const httplib::Request& request, httplib::Response& response) {
    admin(response, [&] {
      const std::string action = body_object(request).value("action", "");
      if (action != "up" && action != "down") throw HttpError{400, "action must be up or down"};
      engine.set_daemon_running(action == "up");
      send_json(response, 200, Json{{"running", action == "up"}});
    });
  });
}

}  // namespace korvane::fakes
