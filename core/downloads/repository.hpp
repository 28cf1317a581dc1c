#pragma once
// Hugging Face repositories as the downloader sees them: the id a user
// types, the hub's file listing, and which files a quantization selects.
// Pure functions; nothing here touches the network or the disk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/json_fwd.hpp"

namespace korvane::downloads {

struct RepositoryFile {
  std::string path;  // inside the repository, "/"-separated, never absolute, no ".." segment
  std::int64_t size = 0;  // 0 when the listing gives none
  // The SHA-256 of the content (lower-case hex) that the listing gives for
  // large files; the finished file must match it.
  std::optional<std::string> sha256;

  bool operator==(const RepositoryFile&) const = default;
};

// "owner/repo[:quantization]" -> (repository id, quantization). Refuses an
// id outside the owner/repository form or a malformed (also empty)
// quantization with InvalidArgument.
std::pair<std::string, std::optional<std::string>> parse_repository(std::string_view value);

// True for owner/repository, each a letter or digit followed by letters,
// digits, ".", "_" or "-".
bool is_repository_id(std::string_view value);
// True for a letter or digit followed by letters, digits, ".", "_" or "-".
bool is_quantization(std::string_view value);

// The files of a parsed listing (the hub's tree of the main revision): file
// entries with a usable path, in the listing's order. A document that is not
// an array gives none; paths that begin with ".", are absolute or hold a
// ".." segment are left out.
std::vector<RepositoryFile> parse_listing(const Json& document);

// The quantization tag in a file name ("Q4_K_M", "f16", "IQ3_XS", "BF16",
// "4bit"), or empty text.
std::string quantization_of(std::string_view path);

// What to fetch: without GGUF files everything but ".gitattributes"; the
// single GGUF file when no quantization is asked; else the GGUF files whose
// path contains it (case ignored). Refuses an ambiguous or unmatched choice
// with a DownloadError naming the repository's tags.
std::vector<RepositoryFile> select_files(const std::vector<RepositoryFile>& files,
                                         const std::optional<std::string>& quantization);

}  // namespace korvane::downloads
