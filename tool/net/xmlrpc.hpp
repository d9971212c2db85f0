#pragma once
// XML-RPC: one codec for both ends (our Koji client and the hubs tests stand up), and calls sent
// as a POST through tool::http. Values are tool::Json: nil, boolean, int, double, string, array
// and struct (member order kept); base64 and dateTime.iso8601 arrive as their text.
// Answers are outside input: no DTD, no entity expansion, and an unknown value type is an error.
#include <stdexcept>
#include <string>
#include <string_view>

#include "tool/base/pyjson.hpp"
#include "tool/net/http.hpp"

namespace tool::xmlrpc {

/// A fault answer; what() is "<Fault CODE: 'TEXT'>" as Python's client shows it.
class XmlRpcFault : public std::runtime_error {
public:
    XmlRpcFault(long long code, std::string text);
    long long code;
    std::string text;
};

/// A document that is not well-formed XML-RPC of the expected kind.
class XmlRpcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// An answer other than status 200: "<ProtocolError for URL: STATUS>".
class XmlRpcProtocolError : public std::runtime_error {
public:
    XmlRpcProtocolError(const std::string& url, long status);
    long status;
};

/// A methodCall document; `params` is an array of the parameters.
std::string method_call(std::string_view method, const Json& params);
/// A methodResponse holding one value.
std::string method_response(const Json& value);
/// A methodResponse holding a fault.
std::string fault_response(long long code, std::string_view text);

/// Decoded methodCall: the method's name and its parameters as an array.
struct Call {
    std::string method;
    Json params = Json::array();
};
Call parse_call(std::string_view document);
/// The value of a methodResponse; a fault throws XmlRpcFault, anything malformed XmlRpcError.
Json parse_response(std::string_view document);

/// The options a hub call uses: a connect time-out, and a transfer during which nothing moves
/// for `seconds` ends as a time-out (tool::http::TransferError of kind timeout).
http::Options call_options(long seconds);

/// POSTs a methodCall to `url` and decodes the answer. Transfer failures throw
/// tool::http::TransferError, a status other than 200 XmlRpcProtocolError.
Json call(const std::string& url, std::string_view method, const Json& params, const http::Options& options);

}  // namespace tool::xmlrpc
