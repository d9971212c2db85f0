// The XML-RPC codec both ways, the documents it refuses, and calls over the test HTTP server.
#include "tool/net/xmlrpc.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/childrun.hpp"
#include "support/expect_error.hpp"
#include "support/httpserver.hpp"

namespace {

using tool::Json;
namespace xmlrpc = tool::xmlrpc;

std::string response_with(const std::string& value) {
    return "<?xml version='1.0'?>\n<methodResponse><params><param>" + value + "</param></params></methodResponse>";
}

TEST(XmlRpc, DecodesEveryValueType) {
    struct Case {
        const char* name;
        std::string value;
        Json expected;
    } cases[] = {
        {"int", "<value><int>42</int></value>", 42},
        {"i4 negative with blanks", "<value><i4> -7 </i4></value>", -7},
        {"i8 beyond 32 bits", "<value><i8>9000000000</i8></value>", 9000000000LL},
        {"boolean true", "<value><boolean>1</boolean></value>", true},
        {"boolean false", "<value><boolean>0</boolean></value>", false},
        {"string keeps blanks", "<value><string>  a b </string></value>", "  a b "},
        {"empty string", "<value><string/></value>", ""},
        {"bare text", "<value>plain &amp; text</value>", "plain & text"},
        {"empty bare value", "<value></value>", ""},
        {"cdata", "<value><string><![CDATA[<x>]]></string></value>", "<x>"},
        {"double", "<value><double>2.5</double></value>", 2.5},
        {"nil", "<value><nil/></value>", nullptr},
        {"ex:nil", "<value><ex:nil/></value>", nullptr},
        {"base64 as text", "<value><base64>aGk=</base64></value>", "aGk="},
        {"dateTime as text", "<value><dateTime.iso8601>20240101T10:00:00</dateTime.iso8601></value>",
         "20240101T10:00:00"},
        {"non-ASCII text", "<value><string>内核 \xf0\x9f\x98\x80</string></value>", "内核 \xf0\x9f\x98\x80"},
        {"empty array", "<value><array><data/></array></value>", Json::array()},
        {"empty struct", "<value><struct/></value>", Json::object()},
        {"nested, member order kept",
         "<value><struct>\n <member><name>zeta</name><value><int>1</int></value></member>\n"
         " <member><name>alpha</name><value><array><data>\n  <value><nil/></value>\n"
         "  <value><struct><member><name>b</name><value>x</value></member>"
         "<member><name>a</name><value><boolean>1</boolean></value></member></struct></value>\n"
         " </data></array></value></member>\n</struct></value>",
         Json::parse(R"({"zeta": 1, "alpha": [null, {"b": "x", "a": true}]})")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json got = xmlrpc::parse_response(response_with(c.value));
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got.type(), c.expected.type());
        EXPECT_EQ(got.dump(), c.expected.dump());  // member order
    }
}

TEST(XmlRpc, EncodesEveryValueTypeAndReadsItBack) {
    Json params = Json::array({nullptr, true, false, 7, -2147483648LL, 2147483648LL, 1.5, "a<b>&c", "",
                               "ü \xf0\x9f\x98\x80", Json::array(), Json::object(),
                               Json::parse(R"({"z": [1, {"y": null}], "a": "t"})")});
    std::string doc = xmlrpc::method_call("getTag", params);
    EXPECT_NE(doc.find("<value><nil/></value>"), std::string::npos);
    EXPECT_NE(doc.find("<value><int>-2147483648</int></value>"), std::string::npos);
    EXPECT_NE(doc.find("<value><i8>2147483648</i8></value>"), std::string::npos);
    EXPECT_NE(doc.find("<value><string>a&lt;b&gt;&amp;c</string></value>"), std::string::npos);
    EXPECT_NE(doc.find("<value><double>1.5</double></value>"), std::string::npos);
    xmlrpc::Call call = xmlrpc::parse_call(doc);
    EXPECT_EQ(call.method, "getTag");
    EXPECT_EQ(call.params.dump(), params.dump());

    for (const Json& v : params) EXPECT_EQ(xmlrpc::parse_response(xmlrpc::method_response(v)).dump(), v.dump());
    EXPECT_EQ(xmlrpc::parse_call(xmlrpc::method_call("m", Json::array())).params, Json::array());
}

TEST(XmlRpc, FaultBecomesAnErrorWithCodeAndText) {
    try {
        xmlrpc::parse_response(xmlrpc::fault_response(1000, "Invalid tagInfo: 'x'"));
        FAIL() << "no fault";
    } catch (const xmlrpc::XmlRpcFault& e) {
        EXPECT_EQ(e.code, 1000);
        EXPECT_EQ(e.text, "Invalid tagInfo: 'x'");
        EXPECT_STREQ(e.what(), "<Fault 1000: \"Invalid tagInfo: 'x'\">");
    }
}

TEST(XmlRpc, RefusesMalformedDocuments) {
    struct Case {
        const char* name;
        std::string doc;
    } cases[] = {
        {"not XML", "garbage"},
        {"empty", ""},
        {"unclosed", "<methodResponse><params>"},
        {"other root", "<methodCall><methodName>x</methodName></methodCall>"},
        {"DTD with entity", "<?xml version='1.0'?><!DOCTYPE methodResponse [<!ENTITY e \"boom\">]>"
                            "<methodResponse><params><param><value>&e;</value></param></params></methodResponse>"},
        {"two params", response_with("<value>a</value></param><param><value>b</value>")},
        {"no params", "<methodResponse/>"},
        {"params and fault", "<methodResponse><params/><fault/></methodResponse>"},
        {"unknown type", response_with("<value><bignum>1</bignum></value>")},
        {"two typed values", response_with("<value><int>1</int><int>2</int></value>")},
        {"text beside a type", response_with("<value>x<int>1</int></value>")},
        {"bad int", response_with("<value><int>1.5</int></value>")},
        {"int too large", response_with("<value><i8>99999999999999999999</i8></value>")},
        {"bad boolean", response_with("<value><boolean>true</boolean></value>")},
        {"bad double", response_with("<value><double>x</double></value>")},
        {"member without value", response_with("<value><struct><member><name>a</name></member></struct></value>")},
        {"array without data", response_with("<value><array/></value>")},
        {"fault without code", "<methodResponse><fault><value><struct/></value></fault></methodResponse>"},
        {"element inside string", response_with("<value><string>a<b/></string></value>")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(xmlrpc::parse_response(c.doc), xmlrpc::XmlRpcError);
    }
    try {
        xmlrpc::parse_response(response_with("<value><bignum>1</bignum></value>"));
    } catch (const xmlrpc::XmlRpcError& e) {
        EXPECT_STREQ(e.what(), "unknown XML-RPC value type: 'bignum'");
    }
}

TEST(XmlRpc, RefusesWhatPugixmlLetsPass) {
    struct Case {
        const char* name;
        std::string doc;
        const char* error;
    } cases[] = {
        {"content after the answer", response_with("<value>a</value>") + "<extra/>",
         "malformed XML-RPC document: junk after document element"},
        {"text after the answer", response_with("<value>a</value>") + "x",
         "malformed XML-RPC document: junk after document element"},
        {"duplicate attribute",
         "<methodResponse a='1' a='2'><params><param><value>a</value></param></params></methodResponse>",
         "malformed XML-RPC document: duplicate attribute"},
        {"undefined entity", response_with("<value>&bogus;</value>"), "malformed XML-RPC document: undefined entity"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::expect_error<xmlrpc::XmlRpcError>([&] { xmlrpc::parse_response(c.doc); }, c.error, "accepted");
    }
    // Nesting well inside the bound still reads.
    std::string deep = "<value>x</value>";
    Json expected = "x";
    for (int i = 0; i < 300; ++i) {
        deep = "<value><array><data>" + deep + "</data></array></value>";
        expected = Json::array({expected});
    }
    EXPECT_EQ(xmlrpc::parse_response(response_with(deep)), expected);
}

TEST(XmlRpc, DeeplyNestedAnswerEndsInTheCodecsErrorWithLittleMemory) {
    // 30,000 nested arrays, about 1.3 MB: a recursive decoder overflows its stack.
    std::string open, close;
    for (int i = 0; i < 30000; ++i) {
        open += "<value><array><data>";
        close += "</data></array></value>";
    }
    std::string doc = response_with(open + close);
    auto run = testsupport::run_in_child([&] {
        try {
            xmlrpc::parse_response(doc);
        } catch (const xmlrpc::XmlRpcError& e) {
            return std::string(e.what()) == "malformed XML-RPC document: elements nested deeper than 1000 levels";
        }
        return false;
    });
    EXPECT_TRUE(run.exited && run.code == 0) << run.code << " signal " << run.signal;
    EXPECT_LT(run.peak_rss_kib, testsupport::kGibInKib);
}

TEST(XmlRpc, StructsOfManyMembersDecodeInLinearTime) {
    // 160,000 members, about 10 MB. All of one name (the first place, the last value) is the
    // yardstick: found in a struct of one key, it costs the same on any code. Distinct names cost
    // a scan of the struct per member when keys are searched in order, many times the yardstick.
    constexpr int n = 160000;
    auto document = [&](bool distinct) {
        std::string doc = "<value><struct>";
        for (int i = 0; i < n; ++i)
            doc += "<member><name>" + (distinct ? "member" + std::to_string(i) : std::string("same")) +
                   "</name><value><int>" + std::to_string(i) + "</int></value></member>";
        return response_with(doc + "</struct></value>");
    };
    auto timed = [](const std::string& doc, Json& out) {
        const auto start = std::chrono::steady_clock::now();
        out = xmlrpc::parse_response(doc);
        return std::chrono::steady_clock::now() - start;
    };
    Json same, distinct;
    const auto yardstick = timed(document(false), same);
    const auto took = timed(document(true), distinct);
    EXPECT_EQ(same, Json({{"same", n - 1}}));
    ASSERT_EQ(distinct.size(), static_cast<size_t>(n));
    EXPECT_EQ(distinct.begin().key(), "member0");
    EXPECT_EQ(distinct.at("member" + std::to_string(n - 1)), n - 1);
    EXPECT_EQ(distinct.at("member12345"), 12345);
    EXPECT_LT(took, 10 * yardstick + std::chrono::seconds(2));
}

TEST(XmlRpc, CallPostsTheDocumentAndDecodesTheAnswer) {
    testsupport::HttpServer server;
    server.on("/hub", [](const testsupport::HttpRequest& req) {
        xmlrpc::Call call = xmlrpc::parse_call(req.body);
        return testsupport::HttpReply{
            .body = xmlrpc::method_response(Json{{"method", call.method}, {"params", call.params}})};
    });
    server.on("/broken", testsupport::HttpReply{.status = 500, .body = "oops"});
    server.on("/slow", testsupport::HttpReply{.body = xmlrpc::method_response(1), .stall_before = 10});

    Json got = xmlrpc::call(server.url("/hub"), "getTag", Json::array({"t1", nullptr}), xmlrpc::call_options(5));
    EXPECT_EQ(got, Json::parse(R"({"method": "getTag", "params": ["t1", null]})"));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");

    try {
        xmlrpc::call(server.url("/broken"), "m", Json::array(), xmlrpc::call_options(5));
        FAIL() << "no error";
    } catch (const xmlrpc::XmlRpcProtocolError& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(std::string(e.what()),
                  "<ProtocolError for 127.0.0.1:" + std::to_string(server.port()) + "/broken: 500>");
    }
    // Nothing moves for 2 seconds: ends long before the answer would come.
    auto start = std::chrono::steady_clock::now();
    try {
        xmlrpc::call(server.url("/slow"), "m", Json::array(), xmlrpc::call_options(2));
        FAIL() << "no time-out";
    } catch (const tool::http::TransferError& e) {
        EXPECT_EQ(e.kind, tool::http::TransferError::Kind::timeout) << e.what();
        EXPECT_STREQ(e.what(), "timed out: no progress for 2 seconds");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
