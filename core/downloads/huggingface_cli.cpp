#include "core/downloads/huggingface_cli.hpp"

#include <algorithm>
#include <cctype>

#include "core/downloads/progress.hpp"
#include "core/downloads/repository.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace korvane::downloads {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultQuantization = "Q4_K_M";

}  // namespace

HuggingFaceSpec huggingface_model_spec(std::string_view value, config::Backend backend) {
  HuggingFaceSpec spec{std::string(value), std::nullopt};
  if (backend == config::Backend::llamacpp) {
    if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
      spec.repository = std::string(value.substr(0, colon));
      spec.quantization = std::string(value.substr(colon + 1));
    }
  }
  if (!is_repository_id(spec.repository)) {
    throw InvalidArgument("Enter a Hugging Face model ID in owner/repository format.");
  }
  if (spec.quantization && !is_quantization(*spec.quantization)) {
    throw InvalidArgument("Enter a quantization such as Q4_K_M after the model ID.");
  }
  return spec;
}

std::vector<std::string> huggingface_download_arguments(const HuggingFaceSpec& spec, config::Backend backend,
                                                        const fs::path& cache) {
  std::vector<std::string> arguments{"download", spec.repository};
  if (backend == config::Backend::llamacpp) {
    arguments.push_back("--include");
    arguments.push_back("*" + spec.quantization.value_or(kDefaultQuantization) + "*.gguf");
  }
  arguments.push_back("--cache-dir");
  arguments.push_back(cache.string());
  return arguments;
}

void verify_huggingface_cache(const HuggingFaceSpec& spec, config::Backend backend, const fs::path& repository_folder) {
  std::error_code error;
  if (!fs::is_directory(repository_folder, error)) {
    throw DownloadError("Hugging Face finished without creating a cache entry for " + spec.repository + ".");
  }
  if (backend != config::Backend::llamacpp) return;
  const std::string quantization = spec.quantization.value_or(kDefaultQuantization);
  const std::string wanted = text::lower_ascii(quantization);
  fs::recursive_directory_iterator it(repository_folder / "snapshots", fs::directory_options::skip_permission_denied,
                                      error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = text::lower_ascii(it->path().filename().string());
    if (text::ends_with(name, ".gguf") && name.find(wanted) != std::string::npos) return;
  }
  throw DownloadError("No GGUF files matching " + quantization + " were found in " + spec.repository +
                      ". Specify another quantization after a colon.");
}

std::optional<double> download_percent(std::string_view line) {
  const auto digit = [&](std::size_t i) {
    return i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
  };
  for (std::size_t start = 0; start < line.size(); ++start) {
    if (!digit(start) || (start > 0 && digit(start - 1))) continue;
    // One to three digits, an optional fraction, optional blanks, "%".
    for (std::size_t length = 3; length > 0; --length) {
      std::size_t end = start;
      while (end < start + length && digit(end)) ++end;
      if (end != start + length) continue;
      const auto percent_after = [&](std::size_t at) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        return at < line.size() && line[at] == '%';
      };
      std::size_t number_end = end;
      if (end < line.size() && line[end] == '.' && digit(end + 1)) {
        std::size_t fraction = end + 1;
        while (digit(fraction)) ++fraction;
        if (percent_after(fraction)) number_end = fraction;
      }
      if (number_end == end && !percent_after(end)) continue;
      const double value = std::stod(std::string(line.substr(start, number_end - start)));
      return std::clamp(value, 0.0, 100.0);
    }
  }
  return std::nullopt;
}

}  // namespace korvane::downloads
