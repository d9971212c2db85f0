#pragma once
// A file fetched over HTTP into place, checked and tried again as package downloads are.
#include <optional>
#include <string>

#include "tool/net/http.hpp"

namespace tool {

/// Fetches `download_url` (http or https, redirects followed) into `file_path`, with the
/// certificate check from "verifySSL". Only a final status 200 stores the file, and only once the
/// whole body arrived (and, given a `checksum` of a known type, matched it); another type is
/// taken unchecked with a warning. A broken connection, a time-out or a 5xx answer is tried
/// again, three attempts in all, http::kDownloadRetries.pause() apart (one second unless set).
/// Every failure (another status, a transport, checksum or file error) raises
/// BaseCustomException("1012", "download file error: URL: ...") with the URL shown without user
/// name or password; nothing is stored then. A body longer than `max_bytes` (the size metadata
/// gives; nothing: http::unknown_size_bound) ends the transfer.
void download_file(const std::string& download_url, const std::string& file_path,
                   const std::optional<http::Checksum>& checksum = std::nullopt,
                   std::optional<unsigned long long> max_bytes = std::nullopt);

}  // namespace tool
