#include "desktop/src/lib/builder.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/src/lib/commands.hpp"
#include "desktop/src/lib/framework/app.hpp"
#include "desktop/src/lib/log.hpp"

namespace korvane::shell {
namespace {

using framework::Answer;
using framework::App;

// The embedded context is read on a thread with a large stack, away from
// whatever the main thread's limit is.
Context build_context_on_thread(std::string_view app_config) {
  struct Job {
    std::string_view app_config;
    Context context;
    std::string failure;
  } job{app_config, {}, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto& job = *static_cast<Job*>(data);
        try {
          job.context = build_context(job.app_config, generated::capability, generated::assets);
        } catch (const std::exception& error) {
          job.failure = error.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "korvane-desktop: cannot create the thread that reads the application context\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.failure.empty()) {
    std::fprintf(stderr, "korvane-desktop: the application context could not be read: %s\n", job.failure.c_str());
    std::exit(101);
  }
  return std::move(job.context);
}

bool boolean_argument(const Json& args, const char* name, std::string_view command, const Answer& answer, bool& value) {
  if (!args.contains(name) || !args[name].is_boolean()) {
    answer.reject("Command " + std::string(command) + " needs the argument " + name + " as a boolean.");
    return false;
  }
  value = args[name].get<bool>();
  return true;
}

bool text_argument(const Json& args, const char* name, std::string_view command, const Answer& answer,
                   std::string& value) {
  if (!args.contains(name) || !args[name].is_string()) {
    answer.reject("Command " + std::string(command) + " needs the argument " + name + " as a string.");
    return false;
  }
  value = args[name].get<std::string>();
  return true;
}

void settle(const Answer& answer, const std::optional<std::string>& error) {
  if (error) {
    answer.reject(*error);
  } else {
    answer.resolve(nullptr);
  }
}

struct Shell {
  CoreState core;
  ShutdownState shutdown;
  std::unique_ptr<ShellCommands> commands;
  std::vector<std::string> update_notes;
  bool demo = false;

  void setup_hook(App& app) {
    for (const auto& note : update_notes) log::warning(note);
    if (app.context().updater) app.register_plugin(framework::updater_plugin(*app.context().updater, app.context().version));
    // The demo page asks for no core.
    if (demo) {
      log::info("Opening the demo: no core is started");
      return;
    }
    // A failure here is not reported: the page's first start_core tries again.
    const std::lock_guard guard(core.lock);
    try {
      core.core = spawn_core(app, false);
    } catch (const std::exception&) {
    }
  }

  bool invoke_handler(App& app, std::string_view command, const Json& args, const Answer& answer) {
    bool demo = false;
    std::string text, kind;
    if (command == "exit_app") {
      commands->exit_app(app);
    } else if (command == "send_core") {
      if (text_argument(args, "line", command, answer, text)) settle(answer, commands->send_core(text));
    } else if (command == "start_core") {
      if (boolean_argument(args, "demo", command, answer, demo)) settle(answer, commands->start_core(app, demo));
    } else if (command == "restart_core") {
      if (boolean_argument(args, "demo", command, answer, demo)) settle(answer, commands->restart_core(app, demo));
    } else if (command == "updater_configured") {
      answer.resolve(commands->updater_configured());
    } else if (command == "reveal_korvane_path") {
      if (text_argument(args, "root", command, answer, text) && text_argument(args, "kind", command, answer, kind)) {
        commands->reveal_korvane_path(app, text, kind, answer);
      }
    } else {
      return false;
    }
    return true;
  }

  void handle_window_event(App& app, framework::WindowEvent& event) {
    if (event.kind != framework::WindowEvent::Kind::close_requested) return;
    if (!shutdown.set) {
      event.prevent = true;
      app.emit(kCloseRequested, nullptr);
      return;
    }
    if (auto held = core.take()) kill_detached(std::move(held));
  }

  void handle_run_event(App& app, framework::RunEvent& event) {
    if (event.kind == framework::RunEvent::Kind::exit_requested) {
      if (shutdown.set) return;
      event.prevent = true;
      if (app.has_window(app.context().window.label)) app.emit(kCloseRequested, nullptr);
      return;
    }
    // The final exit: whatever core is still held goes with the application,
    // and so do the cores of restarts and closes still being terminated.
    if (auto held = core.take()) held->kill();
    wait_for_detached_kills();
  }
};

}  // namespace

int run(std::string_view app_config, bool demo) {
  // A write to a core that has gone must fail with an error, not end the shell.
  ::signal(SIGPIPE, SIG_IGN);
  Shell shell;
  shell.demo = demo;
  Context context = build_context_on_thread(app_config);
  const std::optional<UpdaterSettings> configured = context.updater;
  apply_update_settings(context, [](const char* name) { return std::getenv(name); });
  // Which packages the shell installs is worth a line in its log whenever
  // the environment changed it.
  if (configured && context.updater->public_key != configured->public_key) {
    shell.update_notes.push_back("Update packages are checked with the key of KORVANE_UPDATE_PUBLIC_KEY");
  }
  if (configured && context.updater->endpoints != configured->endpoints) {
    shell.update_notes.push_back("Updates come from " + context.updater->endpoints.at(0));
  }
  if (context.updater && !context.updater->ca_file.empty()) {
    shell.update_notes.push_back("Update downloads trust only the certificates in " + context.updater->ca_file);
  }
  shell.commands = std::make_unique<ShellCommands>(shell.core, shell.shutdown, context.updater.has_value());

  framework::Builder builder;
  if (demo) builder.page_query("?demo");
  builder.setup([&shell](App& app) { shell.setup_hook(app); })
      .plugin(framework::dialog_plugin())
      .plugin(framework::notification_plugin())
      .plugin(framework::opener_plugin())
      .plugin(framework::shell_plugin())
      .plugin(framework::log_plugin())
      .on_window_event([&shell](App& app, framework::WindowEvent& event) { shell.handle_window_event(app, event); })
      .invoke_handler([&shell](App& app, std::string_view command, const Json& args, const Answer& answer) {
        return shell.invoke_handler(app, command, args, answer);
      });

  std::unique_ptr<App> app;
  try {
    app = builder.build(std::move(context));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error while running Korvane desktop: %s\n", error.what());
    return 101;
  }
  return app->run([&shell](App& running, framework::RunEvent& event) { shell.handle_run_event(running, event); });
}

}  // namespace korvane::shell
