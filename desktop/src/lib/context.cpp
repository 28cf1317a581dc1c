#include "desktop/src/lib/context.hpp"

#include <brotli/decode.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "desktop/src/lib/text.hpp"

namespace korvane::shell {
namespace {

const Json& member(const Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) {
    throw std::runtime_error(std::string("the application configuration lacks \"") + name + "\"");
  }
  return object.at(name);
}

}  // namespace

const Asset* Context::find_asset(std::string_view path) const {
  if (path.empty() || path == "/") path = page_entry;
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

Context build_context(std::string_view app_config, std::string_view capability, std::span<const Asset> assets) {
  Context context;
  try {
    const Json config = Json::parse(app_config);
    context.product_name = member(config, "product_name").get<std::string>();
    context.version = member(config, "version").get<std::string>();
    context.identifier = member(config, "identifier").get<std::string>();
    const Json& page = member(config, "page");
    context.page_entry = member(page, "entry").get<std::string>();
#ifdef KORVANE_DESKTOP_DEVELOPMENT
    context.development_url = member(page, "development_url").get<std::string>();
#endif

    const Json& window = member(config, "window");
    context.window.label = member(window, "label").get<std::string>();
    context.window.title = member(window, "title").get<std::string>();
    context.window.width = member(window, "width").get<int>();
    context.window.height = member(window, "height").get<int>();
    context.window.min_width = member(window, "min_width").get<int>();
    context.window.min_height = member(window, "min_height").get<int>();
    context.window.centered = member(window, "centered").get<bool>();
    context.window.buttons_x = member(member(window, "window_buttons"), "x").get<int>();
    context.window.buttons_y = member(member(window, "window_buttons"), "y").get<int>();

    for (const auto& [directive, sources] : member(config, "content_security_policy").items()) {
      if (!context.content_security_policy.empty()) context.content_security_policy += "; ";
      context.content_security_policy += directive;
      // Appended piece by piece: g++ 12 at -O3 falsely reports -Wrestrict
      // for `" " + std::string` (its inlined copy of the temporary).
      for (const auto& source : sources) {
        context.content_security_policy += ' ';
        context.content_security_policy += source.get<std::string>();
      }
    }

    if (config.contains("plugins") && config["plugins"].contains("updater")) {
      const Json& updater = config["plugins"]["updater"];
      UpdaterSettings settings;
      settings.endpoints = member(updater, "endpoints").get<std::vector<std::string>>();
      settings.public_key = member(updater, "public_key").get<std::string>();
      context.updater = std::move(settings);
    }

    const Json granted = Json::parse(capability);
    context.capability_windows = member(granted, "windows").get<std::vector<std::string>>();
    for (const auto& [plugin, commands] : member(granted, "commands").items()) {
      for (const auto& command : commands) context.granted.insert("plugin:" + plugin + "|" + command.get<std::string>());
    }
  } catch (const Json::exception& error) {
    throw std::runtime_error(std::string("the embedded configuration is not valid: ") + error.what());
  }
  context.assets = assets;
  if (!context.find_asset(context.page_entry)) throw std::runtime_error("the page " + context.page_entry + " is not embedded");
  return context;
}

void apply_update_settings(Context& context, const std::function<const char*(const char*)>& lookup) {
  if (!context.updater) return;
  const auto setting = [&](const char* name) {
    const char* value = lookup(name);
    return std::string(value ? value : "");
  };
  if (auto endpoint = setting("KORVANE_UPDATE_ENDPOINT"); !endpoint.empty()) context.updater->endpoints = {endpoint};
  if (auto key = setting("KORVANE_UPDATE_PUBLIC_KEY"); !key.empty()) context.updater->public_key = key;
  if (auto file = setting("KORVANE_UPDATE_CA_FILE"); !file.empty()) context.updater->ca_file = file;
}

std::string decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result = BrotliDecoderDecompress(asset.compressed.size(),
                                              reinterpret_cast<const uint8_t*>(asset.compressed.data()), &size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    throw std::runtime_error("the embedded asset " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace korvane::shell
