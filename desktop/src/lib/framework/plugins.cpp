// The plugins without page commands of their own.
#include "desktop/src/lib/framework/internal.hpp"
#include "desktop/src/lib/log.hpp"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace korvane::shell::framework {

namespace {

std::mutex resource_lock;
std::map<std::uint64_t, std::shared_ptr<void>> resources;
std::uint64_t next_resource = 1;

}  // namespace

std::uint64_t add_resource(std::shared_ptr<void> resource) {
  const std::lock_guard lock(resource_lock);
  resources.emplace(next_resource, std::move(resource));
  return next_resource++;
}

std::shared_ptr<void> find_resource(std::uint64_t id) {
  const std::lock_guard lock(resource_lock);
  const auto found = resources.find(id);
  return found == resources.end() ? nullptr : found->second;
}

Plugin resources_plugin() {
  return {"resources", {"close"}, [](App&, std::string_view, const Json& args, const Answer& answer) {
            if (args.contains("rid") && args["rid"].is_number_unsigned()) {
              const std::lock_guard lock(resource_lock);
              resources.erase(args["rid"].get<std::uint64_t>());
            }
            answer.resolve(nullptr);
          }, nullptr};
}

Plugin shell_plugin() { return {"shell", {}, nullptr, nullptr}; }

Plugin log_plugin() {
  return {"log", {}, nullptr, [](App& app) { log::open_folder(app.impl().data_folder / "logs"); }};
}

}  // namespace korvane::shell::framework
