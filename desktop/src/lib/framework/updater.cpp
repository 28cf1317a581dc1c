// The self-updater plugin: "check" reads the release manifest and, for a
// newer version whose signature names it, hands the page a resource id;
// "download_and_install" downloads that release's package, checks its
// signature and signed version against the configured key and the running
// version, and installs it. Network work runs on its own thread; the
// answers are given on the main thread.
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/src/lib/framework/internal.hpp"
#include "desktop/src/lib/log.hpp"
#include "desktop/src/lib/updates.hpp"

namespace korvane::shell::framework {
namespace {

constexpr std::size_t kManifestBytes = 1024 * 1024;
constexpr std::size_t kPackageBytes = 1024ull * 1024 * 1024;

// Runs `work` on a thread; its answer (or its exception's text) is given on
// the main thread.
void off_main(const Answer& answer, std::function<Json()> work) {
  std::thread([answer, work = std::move(work)]() mutable {
    std::optional<Json> value;
    std::string failure;
    try {
      value = work();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // The answer must not end on this thread: hand it over whole.
    dispatch_to_main([answer = std::move(answer), value = std::move(value), failure = std::move(failure)] {
      if (value) {
        answer.resolve(*value);
      } else {
        answer.reject(failure);
      }
    });
  }).detach();
}

std::filesystem::path installed_folder() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
}

}  // namespace

Plugin updater_plugin(const UpdaterSettings& settings, std::string current_version) {
  return {"updater",
          {"check", "download_and_install"},
          [settings, current_version](App&, std::string_view command, const Json& args, const Answer& answer) {
            if (command == "check") {
              std::chrono::milliseconds limit(30000);
              if (args.contains("timeout") && args["timeout"].is_number_unsigned()) {
                limit = std::chrono::milliseconds(std::min<std::uint64_t>(args["timeout"].get<std::uint64_t>(), 600000));
              }
              off_main(answer, [settings, current_version, limit]() -> Json {
                std::string last_error = "No update endpoint is configured.";
                for (const auto& endpoint : settings.endpoints) {
                  try {
                    const auto manifest = https_get(endpoint, limit, kManifestBytes, settings.ca_file);
                    if (!manifest) return nullptr;
                    auto offered = offered_release(*manifest, release_target(), settings.public_key, current_version);
                    if (!offered) return nullptr;
                    Release& release = *offered;
                    Json update = {{"version", release.version}, {"currentVersion", current_version}};
                    if (!release.date.empty()) update["date"] = release.date;
                    if (!release.notes.empty()) update["body"] = release.notes;
                    update["rid"] = add_resource(std::make_shared<Release>(std::move(release)));
                    return update;
                  } catch (const std::exception& error) {
                    last_error = error.what();
                  }
                }
                throw std::runtime_error(last_error);
              });
              return;
            }
            const auto rid = args.contains("rid") && args["rid"].is_number_unsigned() ? args["rid"].get<std::uint64_t>() : 0;
            auto release = std::static_pointer_cast<Release>(find_resource(rid));
            if (!release) return answer.reject("The update is no longer available; check for updates again.");
            off_main(answer, [settings, current_version, release]() -> Json {
              log::info("Downloading the update " + release->version);
              const auto package = https_get(release->url, std::chrono::minutes(30), kPackageBytes, settings.ca_file);
              if (!package) throw std::runtime_error("The update package is empty.");
              verify_package(settings.public_key, *release, current_version, *package);
              install_package(*package, installed_folder());
              log::info("Installed the update " + release->version);
              return nullptr;
            });
          },
          nullptr};
}

}  // namespace korvane::shell::framework
