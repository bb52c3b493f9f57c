// An answer's wire form, written by the server itself, against what the HTTP
// library writes for the same answer.
#include <gtest/gtest.h>

#include <sstream>

#include "web/WebServerNet.h"

namespace korvan::web {
namespace {

// The answer as the HTTP library's message and serializer put it on the wire.
std::string LibraryWire(Response response, bool keepAlive)
{
    http::response<http::string_body> wire;
    wire.version(11);
    wire.result(static_cast<unsigned>(response.status));
    const char* phrase = ReasonPhrase(response.status);
    wire.reason(phrase != nullptr ? phrase : http::obsolete_reason(static_cast<http::status>(response.status)).data());
    if (!response.closeConnection) {
        wire.set(http::field::server, kServerName);
        wire.set(http::field::connection, keepAlive ? "keep-alive" : "close");
    }
    if (response.contentType) {
        wire.set(http::field::content_type, *response.contentType);
    }
    for (const auto& [name, value] : response.headers) {
        wire.insert(name, value);
    }
    wire.body() = std::move(response.body);
    wire.prepare_payload();
    std::ostringstream text;
    text << wire;
    return text.str();
}

TEST(AnswerWireTest, AnAnswerGoesOnTheWireAsTheHttpLibraryWritesIt)
{
    auto fields = Response::Text(404, "not here");
    fields->headers = {{"Cache-Control", "no-store"}, {"Set-Cookie", "  a=b; Path=/api\t"}, {"X-Empty", ""},
                       {"content-length", "99"}, {"Retry-After", "3"}};
    auto kept = Response::Json(200, R"({"data":"x"})");
    kept->headers.emplace_back("Retry-After", "1");
    auto file = Response::File(std::string(70000, 'f'), "application/octet-stream");
    const std::vector<std::pair<OutgoingResponsePtr, bool>> answers = {
        {kept, true},
        {kept, false},
        {fields, true},
        {Response::Error(503, "Service Unavailable"), false},
        {Response::Error(429, "Too many", {{"Retry-After", "17"}}), true},
        {Response::Empty(204), true},
        {Response::Empty(200), true},
        {Response::Redirect("/index.html"), true},
        {file, true},
        {Response::Text(299, "odd"), true},
    };
    for (const auto& [answer, keepAlive] : answers) {
        Response ours = *answer;
        const auto expected = LibraryWire(*answer, keepAlive);
        const auto wire = ToWire(ours, keepAlive);
        EXPECT_EQ(wire.Text(), expected);
        EXPECT_EQ(wire.head.size() + wire.body.size(), expected.size());
    }
}

// What is left to send after part of an answer has left.
TEST(AnswerWireTest, TheRestOfAnAnswerStartsWhereTheSocketStopped)
{
    auto answer = Response::Text(200, "0123456789");
    auto wire = ToWire(*answer, true);
    const auto whole = wire.Text();
    for (const std::size_t sent : {std::size_t{0}, std::size_t{5}, wire.head.size() - 1, wire.head.size(),
                                   wire.head.size() + 3, whole.size()}) {
        wire.sent = sent;
        std::string rest;
        for (const auto& buffer : wire.Rest()) {
            rest.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        EXPECT_EQ(rest, whole.substr(sent));
        EXPECT_EQ(wire.Done(), sent == whole.size());
    }
}

// A line end inside a field's value never starts a field or an answer of its own.
TEST(AnswerWireTest, ALineEndInAFieldSplitsNothing)
{
    auto answer = Response::File("data", "application/octet-stream");
    answer->headers = {{"Content-Disposition", "attachment; filename=\"a\r\nSet-Cookie: x=1\r\n\r\nHTTP/1.1 200\""},
                       {"X-A\nB", std::string("v\0w", 3)}};
    const auto wire = ToWire(*answer, true);
    EXPECT_EQ(wire.head.find("\r\nSet-Cookie"), std::string::npos) << wire.head;
    EXPECT_EQ(wire.head.find("\r\nHTTP/"), std::string::npos) << wire.head;
    EXPECT_NE(wire.head.find("filename=\"aSet-Cookie: x=1HTTP/1.1 200\"\r\n"), std::string::npos) << wire.head;
    EXPECT_NE(wire.head.find("\r\nX-AB: vw\r\n"), std::string::npos) << wire.head;
    // The head ends once, with its blank line, and the body follows.
    EXPECT_EQ(wire.head.find("\r\n\r\n"), wire.head.size() - 4);
}

}  // namespace
}  // namespace korvan::web
