/*
 * Downloads one file with the shared retry policy and turns transfer failures into the error
 * callers expect. It settles certificate checking, the size limit and the usable checksum first,
 * then lets http::get_to_file do the transfer and the storing within each attempt. Messages use
 * the display form of the URL.
 */
#include "tool/net/download.hpp"

#include <variant>

#include "tool/base/pytext.hpp"
#include "tool/config/conf.hpp"
#include "tool/exception.hpp"
#include "tool/logger.hpp"

namespace tool {

void download_file(const std::string& download_url, const std::string& file_path,
                   const std::optional<http::Checksum>& checksum, std::optional<unsigned long long> max_bytes) {
    ConfValue verify = get_from_conf_with_default_value("tarnixer", "verifySSL", true);
    http::Options options;
    if (const bool* on = std::get_if<bool>(&verify))
        options.verify = *on;
    else
        options.verify = std::get<std::string>(verify);
    // Without a size from the metadata, the bound is the configured floor alone, since 0 is passed
    // as the largest declared size.
    options.max_bytes = max_bytes ? *max_bytes : http::unknown_size_bound(0);
    const std::string shown = http::url_for_display(download_url);
    auto failed = [&shown](const std::string& text) {
        return BaseCustomException("1012", "download file error: " + shown + ": " + text);
    };
    // Stays null unless the type is known and the value is not empty; get_to_file then skips
    // hashing.
    const http::Checksum* check = nullptr;
    if (checksum && checksum->known() && !checksum->value.empty())
        check = &*checksum;
    else if (checksum && checksum->value.empty())
        logger().warning("package taken unchecked, empty checksum of type " + py_repr(checksum->type) + ": " + shown);
    else if (checksum)
        logger().warning("package taken unchecked, unknown checksum type " + py_repr(checksum->type) + ": " + shown);
    long status = 0;
    try {
        status = http::kDownloadRetries.request(
            [&] { return http::get_to_file(download_url, file_path, options, {}, check).status; },
            [&shown](const std::string& again) {
                logger().warning("download of " + shown + " tried again: " + again);
            });
    } catch (const http::TransferError& e) {
        throw failed(e.what());
    } catch (const BaseCustomException&) {
        throw;
    } catch (const std::exception& e) {
        throw failed(e.what());
    }
    // Reached also when the last attempt ended in a status worth repeating. No accept function was
    // given, so get_to_file has committed nothing for a status other than 200.
    if (status != 200) throw failed("answered with status " + std::to_string(status));
}

}  // namespace tool
