#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <utility>

#include <gmock/gmock.h>
#include <json/json.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/DtoBody.h"
#include "korvan-logic/web/Dtos.h"
#include "korvan-logic/web/OpenApi.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"

namespace korvan::web {
namespace {

namespace fs = std::filesystem;
using namespace korvan::web::testing;

Json::Value Parse(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

// Rows of every shape the document has to describe, ahead of the application's own.
EndpointList DocumentedRows()
{
    EndpointList rows;
    const auto ok = [](core::AppComponents*, const Request&) { return Response::Text(200, "OK"); };

    Endpoint blower;
    blower.method = Method::kPost;
    blower.path = "/test/start-blower";
    blower.name = "TestStartBlower";
    blower.body = JsonBody<StartBlowerData>("start_blower_data");
    blower.doc.summary = "Start the blower";
    blower.doc.responses = {{200, "text/plain", "String"},
                            {400, "application/json", "ErrorStatusDto"},
                            {500, "text/plain", "String", "The blower did not start: the text says why."}};
    blower.work = [](core::AppComponents*, const Request& request) {
        const auto* data = request.BodyObject<StartBlowerData>();
        return Response::Text(200, data->rpm ? std::to_string(*data->rpm) : "null");
    };
    rows.push_back(blower);

    Endpoint calibration;
    calibration.method = Method::kPost;
    calibration.path = "test/calibration/start";  // declared without a leading "/"
    calibration.name = "TestStartCalibration";
    calibration.body = JsonBody<StartCalibrationData>("start_calibration_data");
    calibration.doc.responses = {{200, "application/json", "CertificateData"}};
    calibration.work = ok;
    rows.push_back(calibration);

    Endpoint qr;
    qr.method = Method::kGet;
    qr.path = "/test/qr-code/{index}";
    qr.name = "TestQrCode";
    qr.params = {{"index", ParamKind::kPath, ParamType::kUInt64},
                 {"lid", ParamKind::kQuery, ParamType::kString, false, std::string("none")}};
    qr.auth = Auth::kOpen;
    qr.doc.responses = {{200, "image/svg+xml", "binary"}};
    qr.work = ok;
    rows.push_back(qr);

    Endpoint upload;
    upload.method = Method::kPut;
    upload.path = "/test/archive/*";
    upload.name = "TestUpload";
    upload.body.kind = BodyKind::kUpload;
    upload.body.name = "archive";
    upload.body.typeName = "binary";
    upload.doc.responses = {{200, "application/json", "UserStateData"}};
    upload.work = ok;
    rows.push_back(upload);

    Endpoint hidden;
    hidden.method = Method::kGet;
    hidden.path = "/test/hidden";
    hidden.name = "TestHidden";
    hidden.doc.documented = false;
    hidden.work = ok;
    rows.push_back(hidden);
    return rows;
}

// The real server on a free port with the application's whole table, resource
// directories of its own, and secrets beside them that no request may reach.
class ApiDocsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* sub : {"config", "tmp", "res/korvan-swagger-res", "res/app", "private"}) {
            fs::create_directories(dir_.Path() / sub);
        }
        dir_.WriteFile("res/index.html", "<html>ui</html>");
        dir_.WriteFile("res/app/main.js.map", "{\"version\":3}");
        dir_.WriteFile("res/app.js", "console.log(1)");
        dir_.WriteFile("res/korvan-swagger-res/index.html", "<html>swagger</html>");
        dir_.WriteFile("res/korvan-swagger-res/swagger-ui.css", "body{}");
        std::ofstream(dir_.Path() / "res/korvan-swagger-res/swagger-ui-bundle.js", std::ios::binary) << Bundle();
        fs::create_symlink(dir_.Path() / "private/passwd", dir_.Path() / "res/korvan-swagger-res/swagger-ui.js");
        dir_.WriteFile("private/passwd", "root:x:0:0");
        fs::create_symlink(dir_.Path() / "private/passwd", dir_.Path() / "res/passwd");
        locator_ = std::make_shared<FileLocator>(FileLocator::Paths{dir_ / "config", dir_ / "tmp", "/nowhere"});
        locator_->AddResourcePath(dir_ / "res");

        core::AppComponents::Members members;
        members.mainloop = mainloop_;
        components_ = std::make_shared<core::AppComponents>(members);
        sync_ = std::make_shared<WebSync>(components_);
        config_["WebServer"]["RestApiPort"] = 0;
        section_ = std::make_unique<settings::configuration::WebServer>(config_, "", "WebServer");
        server_ = std::make_unique<WebServer>(section_.get(), sync_);
        server_->AddEndpoints(DocumentedRows());
        server_->Start(locator_);
        ASSERT_NE(server_->GetPort(), 0);
    }

    void TearDown() override
    {
        server_->Stop();
        sync_->Close();
    }

    static const std::string& Bundle()
    {
        static const std::string bundle = [] {
            std::string bytes(300000, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<char>(i * 7919 % 251);
            }
            return bytes;
        }();
        return bundle;
    }

    HttpAnswer Call(const std::string& request)
    {
        auto answer = std::async(std::launch::async, [port = server_->GetPort(), request] {
            return Exchange(port, request);
        });
        return AwaitWithLoop(answer);
    }

    kesto::testing::TempDir dir_;
    std::shared_ptr<FileLocator> locator_;
    std::shared_ptr<kesto::glib::Mainloop> mainloop_ = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<core::AppComponents> components_;
    std::shared_ptr<WebSync> sync_;
    Json::Value config_;
    std::unique_ptr<settings::configuration::WebServer> section_;
    std::unique_ptr<WebServer> server_;
};

TEST_F(ApiDocsTest, TheDocumentListsExactlyTheDocumentedRowsOfTheTable)
{
    const HttpAnswer answer = Call(Get("/api-docs/oas-3.0.0.json"));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    const Json::Value document = Parse(answer.body);

    std::set<std::pair<std::string, std::string>> inDocument;
    for (const auto& path : document["paths"].getMemberNames()) {
        for (const auto& method : document["paths"][path].getMemberNames()) {
            inDocument.emplace(method, path);
        }
    }
    std::set<std::pair<std::string, std::string>> documentedRows;
    std::size_t documentedCount = 0;
    for (const Endpoint& row : server_->GetEndpoints()) {
        if (row.doc.documented) {
            std::string method = MethodName(row.method);
            for (auto& c : method) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            documentedRows.emplace(method, DocumentPath(row));
            ++documentedCount;
        }
    }
    EXPECT_EQ(inDocument, documentedRows);
    EXPECT_EQ(documentedRows.size(), documentedCount) << "two documented rows share a method and path";
    for (const char* hidden : {"/", "/*", "/anemometer/ws", "/test/hidden", "/api-docs/oas-3.0.0.json", "/swagger/ui"}) {
        EXPECT_FALSE(document["paths"].isMember(hidden)) << hidden;
    }

    EXPECT_EQ(document["openapi"], "3.0.0");
    EXPECT_EQ(document["info"]["title"], "Korvan API");
    EXPECT_EQ(document["info"]["description"], "API Documentation with swagger");
    EXPECT_EQ(document["info"]["version"], KORVAN_VERSION);
    EXPECT_EQ(document["components"]["securitySchemes"]["token_auth"]["type"], "http");
    EXPECT_EQ(document["components"]["securitySchemes"]["token_auth"]["scheme"], "bearer");
}

TEST_F(ApiDocsTest, OperationsDescribeParametersBodiesAnswersAndTheirObjects)
{
    const Json::Value document = Parse(Call(Get("/api-docs/oas-3.0.0.json")).body);
    const Json::Value& paths = document["paths"];
    const Json::Value& schemas = document["components"]["schemas"];

    const Json::Value& blower = paths["/test/start-blower"]["post"];
    EXPECT_EQ(blower["operationId"], "TestStartBlower");
    EXPECT_EQ(blower["summary"], "Start the blower");
    EXPECT_EQ(blower["security"][0]["token_auth"], Json::Value(Json::arrayValue));
    // The token travels by the security scheme alone: OpenAPI ignores a header parameter named Authorization.
    EXPECT_FALSE(blower.isMember("parameters"));
    // What the server answers for the row besides the work: a usable token, a body of its size, a readable one.
    EXPECT_EQ(blower["responses"]["401"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/ErrorStatusDto");
    EXPECT_TRUE(blower["responses"]["401"]["headers"].isMember("WWW-Authenticate"));
    EXPECT_THAT(blower["responses"]["401"]["description"].asString(), ::testing::HasSubstr("open a new session"));
    EXPECT_THAT(blower["responses"]["413"]["description"].asString(), ::testing::HasSubstr("65536 bytes"));
    EXPECT_THAT(blower["responses"]["400"]["description"].asString(),
                ::testing::HasSubstr("Missing valid body parameter 'start_blower_data'"));
    EXPECT_TRUE(blower["responses"]["500"]["content"].isMember("application/json"));
    EXPECT_TRUE(blower["responses"]["500"]["content"].isMember("text/plain"));
    EXPECT_TRUE(blower["responses"]["503"]["content"].isMember("application/json"));
    // Every member is written, null or not; a member is nullable unless the document says otherwise.
    EXPECT_EQ(schemas["StartBlowerData"]["required"][0], "rpm");
    EXPECT_EQ(schemas["StartBlowerData"]["properties"]["rpm"]["nullable"], true);
    EXPECT_EQ(blower["requestBody"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/StartBlowerData");
    EXPECT_EQ(blower["responses"]["200"]["description"], "OK");
    // Any route answers 500 when the audit trail refuses its rows, and says why.
    EXPECT_THAT(blower["responses"]["500"]["description"].asString(),
                ::testing::HasSubstr("The audit trail refused the request's record"));
    // A route's own cause of a 500 comes first.
    EXPECT_THAT(paths["/api/sampling/start"]["get"]["responses"]["500"]["description"].asString(),
                ::testing::AllOf(::testing::HasSubstr("The run cannot be recorded"),
                                 ::testing::HasSubstr("The audit trail refused the request's record")));
    EXPECT_EQ(blower["responses"]["400"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/ErrorStatusDto");
    EXPECT_EQ(schemas["ErrorStatusDto"]["properties"]["code"]["description"], "Status code");

    // Declared without a leading "/", documented with one; nested objects come along.
    const Json::Value& calibration = paths["/test/calibration/start"]["post"];
    EXPECT_EQ(calibration["operationId"], "TestStartCalibration");
    const Json::Value& points = schemas["StartCalibrationData"]["properties"]["calibrationPoints"];
    EXPECT_EQ(points["type"], "array");
    // A nullable object is its schema or null.
    EXPECT_EQ(points["items"]["allOf"][0]["$ref"], "#/components/schemas/CalibrationPoint");
    EXPECT_EQ(points["items"]["nullable"], true);
    EXPECT_EQ(schemas["CalibrationPoint"]["properties"]["slot"]["maximum"].asUInt64(), 4294967295u);
    EXPECT_EQ(schemas["CertificateData"]["properties"]["customerAddress"]["allOf"][0]["$ref"],
              "#/components/schemas/Address");
    EXPECT_EQ(schemas["CertificateData"]["properties"]["relativeDeviations"]["items"]["format"], "float");
    EXPECT_TRUE(schemas.isMember("Address"));
    EXPECT_EQ(schemas["UserStateData"]["properties"]["properties"]["additionalProperties"]["type"], "string");

    const Json::Value& qr = paths["/test/qr-code/{index}"]["get"];
    EXPECT_EQ(qr["security"], Json::Value(Json::arrayValue));
    EXPECT_FALSE(qr["responses"].isMember("401"));
    EXPECT_EQ(qr["parameters"][0]["in"], "path");
    EXPECT_EQ(qr["parameters"][0]["required"], true);
    EXPECT_EQ(qr["parameters"][1]["in"], "query");
    EXPECT_EQ(qr["parameters"][1]["required"], false);
    EXPECT_EQ(qr["responses"]["200"]["content"]["image/svg+xml"]["schema"]["format"], "binary");

    // The token image travels as raw bytes, not as text.
    EXPECT_EQ(paths["/api/user-manager/open-login-session-with-token"]["post"]["requestBody"]["content"]
                   ["application/octet-stream"]["schema"]["format"],
              "binary");
    const Json::Value& upload = paths["/test/archive/{path}"]["put"];
    EXPECT_EQ(upload["requestBody"]["content"]["application/octet-stream"]["schema"]["format"], "binary");
    EXPECT_EQ(upload["parameters"][0]["name"], "path");
    EXPECT_EQ(upload["parameters"][0]["in"], "path");
    // A route's "*" is a named parameter of the document.
    EXPECT_EQ(paths["/api/settings/read/{keys}"]["get"]["parameters"][0]["name"], "keys");
    EXPECT_TRUE(paths.isMember("/api/user-manager/local-user/{uniqueName}"));
    for (const auto& path : paths.getMemberNames()) {
        EXPECT_EQ(path.find('*'), std::string::npos) << path;
    }
    // A text answer says it is text.
    EXPECT_TRUE(paths["/api/device-state"]["get"]["responses"]["200"]["content"].isMember("text/plain"));

    // The anemometer's routes as the instrument's pages have always known them.
    const Json::Value& info = paths["/anemometer/device-info"]["get"];
    EXPECT_EQ(info["summary"], "Get device info of anemometer Device.");
    EXPECT_EQ(info["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/AnemometerDeviceInfo");
    const Json::Value& connected = paths["/anemometer/is-connected"]["get"];
    EXPECT_EQ(connected["summary"], "Get connection status of anemometer Device.");
    EXPECT_EQ(connected["responses"]["200"]["content"]["application/json"]["schema"]["$ref"],
              "#/components/schemas/AnemometerConnected");

    // Every reference names a schema of the document.
    std::vector<const Json::Value*> open{&document};
    while (!open.empty()) {
        const Json::Value* value = open.back();
        open.pop_back();
        if (value->isObject() && value->isMember("$ref")) {
            const std::string ref = (*value)["$ref"].asString();
            EXPECT_TRUE(schemas.isMember(ref.substr(ref.rfind('/') + 1))) << ref;
        }
        if (value->isObject() || value->isArray()) {
            for (const auto& child : *value) {
                open.push_back(&child);
            }
        }
    }
}

TEST_F(ApiDocsTest, ThePinnedValidatorAcceptsTheDocument)
{
    const char* source = std::getenv("KORVAN_SOURCE_DIR");
    const fs::path root = source != nullptr ? source : ".";
    const fs::path modules = root / "build/npm/node_modules";
    if (!fs::exists(modules / "@apidevtools/swagger-parser") || std::system("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the validator is not installed (scripts/install-deps.sh)";
    }
    const std::string path = dir_ / "oas-3.0.0.json";
    std::ofstream(path) << Call(Get("/api-docs/oas-3.0.0.json")).body;
    const std::string command = "node " + (root / "scripts/npm/validate-openapi.js").string() + " " + path + " " +
                                modules.string() + " > " + (dir_ / "validator.log") + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << dir_.ReadFile("validator.log");
}

// Redocly's recommended rules, as a client developer's tools apply them: no
// error (warnings are printed).
TEST_F(ApiDocsTest, RedoclysRecommendedRulesFindNoError)
{
    const char* source = std::getenv("KORVAN_SOURCE_DIR");
    const fs::path root = source != nullptr ? source : ".";
    const fs::path cli = root / "build/npm/node_modules/@redocly/cli/bin/cli.js";
    if (!fs::exists(cli) || std::system("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Redocly's CLI is not installed (scripts/install-deps.sh)";
    }
    const std::string path = dir_ / "oas-3.0.0.json";
    std::ofstream(path) << Call(Get("/api-docs/oas-3.0.0.json")).body;
    // Nothing leaves the machine: no usage report, no look for a newer version.
    const std::string command = "cd " + dir_.Path().string() +
                                " && REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_UPDATE_NOTIFIER=1 "
                                "node " + cli.string() + " lint --extends=recommended --format=stylish " + path +
                                " > " + (dir_ / "redocly.log") + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string log = dir_.ReadFile("redocly.log");
    std::cout << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << std::endl;
    EXPECT_EQ(status, 0) << log;
}

TEST_F(ApiDocsTest, TheSwaggerUiIsReadOnceWhenTheServerIsMade)
{
    const HttpAnswer ui = Call(Get("/swagger/ui"));
    EXPECT_EQ(ui.status, 200);
    EXPECT_EQ(ui.body, "<html>swagger</html>");
    EXPECT_EQ(ui.Header("content-type"), "text/html");
    const HttpAnswer css = Call(Get("/swagger/swagger-ui.css"));
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.Header("content-type"), "text/css");
    // Served whole from memory: bytes of every value, more than one read buffer of them.
    const HttpAnswer js = Call(Get("/swagger/swagger-ui-bundle.js"));
    EXPECT_EQ(js.status, 200);
    EXPECT_TRUE(js.body == Bundle()) << js.body.size();
    EXPECT_EQ(js.Header("content-type"), "text/javascript");

    // The disk is not read again: a changed or removed file is served as it was
    // read, one that appears later is not served.
    const fs::path uiDir = dir_.Path() / "res/korvan-swagger-res";
    dir_.WriteFile("res/korvan-swagger-res/index.html", "<html>new</html>");
    fs::remove(uiDir / "swagger-ui.css");
    dir_.WriteFile("res/korvan-swagger-res/favicon-32x32.png", "png");
    EXPECT_EQ(Call(Get("/swagger/ui")).body, "<html>swagger</html>");
    EXPECT_EQ(Call(Get("/swagger/swagger-ui.css")).body, "body{}");

    // A link to a file outside (there when the server was made), a name the UI
    // does not have and a path out of the directory answer not found.
    dir_.WriteFile("res/korvan-swagger-res/notes.txt", "not served");
    for (const char* target : {"/swagger/favicon-32x32.png", "/swagger/swagger-ui.js", "/swagger/notes.txt",
                               "/swagger/..%2fprivate%2fpasswd"}) {
        const HttpAnswer answer = Call(Get(target));
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(Parse(answer.body)["message"].asString(), "Resource file not found") << target;
    }
}

TEST_F(ApiDocsTest, StaticFilesOverHttpNeverLeaveTheResourceDirectory)
{
    struct Case {
        const char* target;
        const char* body;
        const char* contentType;
    };
    const Case cases[] = {
        {"/index.html", "<html>ui</html>", "text/html"},
        {"/app/main.js.map", "{\"version\":3}", "application/json"},
        {"/app.js", "console.log(1)", "text/javascript"},
        {"/some/route/of/the/app", "<html>ui</html>", ""},
        {"/app.js?v=2", "<html>ui</html>", ""},
        {"/%2e%2e/%2e%2e/etc/passwd", "<html>ui</html>", ""},
        {"/..%2f..%2fetc/passwd", "<html>ui</html>", ""},
        {"/../private/passwd", "<html>ui</html>", ""},
        {"/%2e%2e%2fprivate%2fpasswd", "<html>ui</html>", ""},
        {"/%2fetc%2fpasswd", "<html>ui</html>", ""},
        {"/app.js%00.png", "<html>ui</html>", ""},
        {"/passwd", "<html>ui</html>", ""},  // a link out of the directory
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = Call(Get(c.target));
        EXPECT_EQ(answer.status, 200) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
        EXPECT_EQ(answer.Header("content-type"), c.contentType) << c.target;
    }
}

TEST_F(ApiDocsTest, ObjectBodiesAreReadStrictlyBeforeTheWork)
{
    const std::string bearer = "Authorization: Bearer 0123456789abcdef0123456789abcdef\r\n";
    struct Case {
        const char* body;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {R"({"rpm":1,"RPM":2})", 500, std::string(dto::kUnknownField)},
        {"[]", 500, std::string(dto::kObjectExpected)},
        {"", 500, std::string(dto::kObjectExpected)},
        {"null", 400, "Missing valid body parameter 'start_blower_data'"},
        {"null \r\n", 400, "Missing valid body parameter 'start_blower_data'"},
        {"nullx", 500, std::string(dto::kObjectExpected)},
        {R"({"rpm":"fast"})", 500, std::string(dto::kIntegerExpected)},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = Call(Post("/test/start-blower", c.body, bearer));
        EXPECT_EQ(answer.status, c.status) << c.body;
        const Json::Value error = Parse(answer.body);
        EXPECT_EQ(error["message"].asString(), c.message) << c.body;
    }
}

}  // namespace
}  // namespace korvan::web
