// The size of a request head the server takes.
#include "web/WebServerTestFixture.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
using servertest::Answer;
using servertest::WebServerTest;

// A head as large as browsers send (a 6 KiB Cookie field of the site's other
// pages) is served; one beyond the limit is answered 431, not dropped, and
// its work never runs.
TEST_F(WebServerTest, AHeadUpToTheLimitIsServedAndALargerOneAnswered431)
{
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    const auto cookie = [](std::size_t bytes) { return "Cookie: other=" + std::string(bytes, 'c') + "\r\n"; };
    const auto served = Call(Get("/test/open", cookie(6 * 1024)));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "OK");
    const auto refused = Call(Get("/test/open", cookie(20 * 1024)));
    EXPECT_EQ(refused.status, 431);
    EXPECT_EQ(refused.body, R"({"status":"ERROR","code":431,"message":"Request Header Fields Too Large"})");
    EXPECT_EQ(worksRun_, 1);
}

}  // namespace
}  // namespace korvan::web
