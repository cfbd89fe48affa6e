// The REST frame end to end: the real `vyrservice run`, a real HTTP/1.1 client, curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/rest/binding.h"
#include "api/rest/router.h"
#include "api/rest/server.h"
#include "support/service_process.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using namespace testing_util;
using ::testing::HasSubstr;
using nlohmann::json;

const std::string kWorkspace = "/v1/sessions/workspaces/aacfd53d-9789-48f9-b5a8-b87099b4a450";

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sourceFile(const std::string& rel) { return readWhole(std::string(std::getenv("VYR_SOURCE_DIR")) + "/" + rel); }

// Every frame error: JSON content, {"code","message"} in compact form and a line feed.
void expectError(const HttpResponse& r, int status, const std::string& message, const std::string& what) {
  EXPECT_EQ(r.status, status) << what << " " << r.body;
  ASSERT_TRUE(r.header("content-type")) << what;
  EXPECT_EQ(*r.header("content-type"), "application/json") << what;
  EXPECT_EQ(r.body, json({{"code", status}, {"message", message}}).dump() + "\n") << what;
}

// One service for the cases that change nothing.
class RestFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RunOptions o;
    o.args = {"--log-level=trace"};
    service_ = new ServiceProcess(o);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(service_->ready()) << service_->log(); }

  static ServiceProcess* service_;
  HttpClient http_{service_->restPort()};
};
ServiceProcess* RestFrame::service_ = nullptr;

TEST_F(RestFrame, ServesTheDocumentAsWritten) {
  HttpResponse r = http_.get("/swagger.json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, sourceFile("src/api/rest/openapi/swagger.json"));
  json doc = r.json();
  EXPECT_EQ(doc["info"]["title"], "OpenAPI VYR-Service");
  EXPECT_EQ(doc["info"]["version"], "1.2.6");
  EXPECT_EQ(doc["basePath"], "/v1");
  // No fixed host: clients send their requests to the origin they fetched the document from.
  EXPECT_FALSE(doc.contains("host")) << doc["host"];
  // HEAD: the same length, no body.
  HttpResponse head = http_.request("HEAD", "/swagger.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(head.body, "");
  // The connection is kept alive across all of this.
  EXPECT_EQ(http_.get("/swagger.json").status, 200);
}

// The documentation page and its assets come from the executable; nothing from elsewhere.
TEST_F(RestFrame, ServesTheDocumentationPage) {
  for (const char* path : {"/v1/docs", "/v1/docs/", "//v1/docs"}) {
    HttpResponse page = http_.get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(*page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("<title>OpenAPI VYR-Service</title>"));
    EXPECT_EQ(page.body.find("http://"), std::string::npos) << "everything from this origin";
    EXPECT_EQ(page.body.find("https://"), std::string::npos);
  }
  struct Asset {
    const char* path;
    const char* type;
    const char* part;
  } assets[] = {
      {"/v1/docs/docs.js", "text/javascript; charset=utf-8", "fetch('/swagger.json'"},
      {"/v1/docs/swagger-ui-bundle.js", "text/javascript; charset=utf-8", "SwaggerUIBundle"},
      {"/v1/docs/swagger-ui.css", "text/css; charset=utf-8", ".swagger-ui"},
  };
  std::string page = http_.get("/v1/docs").body;
  for (const Asset& a : assets) {
    EXPECT_THAT(page, ::testing::AnyOf(HasSubstr(std::string("src=\"") + a.path + "\""),
                                       HasSubstr(std::string("href=\"") + a.path + "\"")))
        << a.path;
    HttpResponse r = http_.get(a.path);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(*r.header("content-type"), a.type) << a.path;
    EXPECT_THAT(r.body, HasSubstr(a.part)) << a.path;
    EXPECT_EQ(r.body.find("sourceMappingURL"), std::string::npos) << a.path;
  }
  expectError(http_.get("/v1/docs/nothing.js"), 404, "path /v1/docs/nothing.js was not found", "unknown asset");
  EXPECT_EQ(http_.request("POST", "/v1/docs").status, 404);
}

TEST_F(RestFrame, UnknownPathsAndMethods) {
  expectError(http_.get("/v1/nothing"), 404, "path /v1/nothing was not found", "unknown path");
  expectError(http_.get("/v1/sessions%2Fworkspaces"), 404, "path /v1/sessions%2Fworkspaces was not found",
              "an encoded slash separates nothing");
  expectError(http_.get("/../../etc/passwd"), 404, "path /../../etc/passwd was not found", "dot segments");
  HttpResponse put = http_.request("PUT", "/v1/sessions");
  expectError(put, 405, "method PUT is not allowed, but [GET] are", "PUT /v1/sessions");
  EXPECT_EQ(*put.header("allow"), "GET");
  HttpResponse del = http_.request("DELETE", "/v1/sessions/workspaces");
  expectError(del, 405, "method DELETE is not allowed, but [GET,POST] are", "DELETE workspaces");
  EXPECT_EQ(*del.header("allow"), "GET,POST");
  HttpResponse patch = http_.request("PATCH", "/v1/cache/models/");
  EXPECT_EQ(*patch.header("allow"), "DELETE,GET,POST");
  // HEAD of an error: the status alone.
  HttpResponse head = http_.request("HEAD", "/v1/nothing");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
}

// Cleaning: repeated and trailing slashes and dot segments name the same operation; the binding
// failure shows that the operation was reached.
TEST_F(RestFrame, CleanedPathsReachTheSameOperation) {
  const std::string required = "store in query is required";
  for (const char* path : {"/v1/cache/models/", "/v1/cache/models", "//v1//cache///models//", "/v1/cache/./models",
                           "/v1/sessions/../cache/models"}) {
    expectError(http_.get(path), 422, required, path);
  }
  expectError(http_.get("/v1/cache/models/embodiments/"), 422, required, "embodiments");
}

TEST_F(RestFrame, ContentNegotiation) {
  HttpResponse text = http_.request("POST", "/v1/cache/models/", {{"Content-Type", "text/plain"}}, "url=local://a.stp");
  expectError(text, 415, "unsupported media type \"text/plain\", only [application/json] are allowed", "text body");
  HttpResponse none = http_.request("POST", "/v1/cache/models/", {}, "{}");
  expectError(none, 415, "unsupported media type \"application/octet-stream\", only [application/json] are allowed",
              "no content type");
  // Parameters of the media type and letter case do not matter.
  HttpResponse charset = http_.request("POST", "/v1/cache/models/", {{"Content-Type", "Application/JSON; charset=utf-8"}},
                                       "{\"url\": 1}");
  EXPECT_EQ(charset.status, 400) << charset.body;
  expectError(http_.get("/v1/service/info", {{"Accept", "text/html"}}), 406,
              "unsupported media type requested, only [application/json] are available", "406");
  EXPECT_NE(http_.get("/v1/service/info", {{"Accept", "text/html, */*;q=0.1"}}).status, 406);
  EXPECT_NE(http_.get("/v1/service/info", {{"Accept", "application/*"}}).status, 406);
}

// Binding and validation before any operation runs. A parse failure is 400, the rest 422.
TEST_F(RestFrame, BadInputIsRefusedWithTheErrorBody) {
  const std::string json15 = "[1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0]";
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "[";
  for (int i = 0; i < 5000; ++i) deep += "]";
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;  // a part of it
  } cases[] = {
      {"POST", "/v1/cache/models/", "{\"url\":", 400, "parsing data body failed"},
      {"POST", "/v1/cache/models/", "{\"url\": 5}", 400, "data.url must be of type string, not integer"},
      {"POST", "/v1/cache/models/", "{\"url\": \"local://a\", \"extensions\": \"stp\"}", 400, "data.extensions must be of type array"},
      {"POST", "/v1/cache/models/", "{\"url\": \"incoming://a.stp\", \"fileContent\": \"@@@=\"}", 400,
       "data.fileContent is not standard base64"},
      {"POST", "/v1/cache/models/", "{\"url\": \"incoming://a.stp\", \"fileContent\": \"QUJD\\nRA==\"}", 400,
       "illegal base64 data at input byte 4"},
      {"POST", "/v1/cache/models/", "{\"url\": 5, \"colour\": \"red\"}", 400, "data.url must be of type string"},
      {"POST", "/v1/cache/models/", "null", 422, "data in body is required"},
      {"POST", "/v1/cache/models/", "[1]", 400, "data must be of type object, not array"},
      {"POST", "/v1/cache/models/", deep, 400, "nested deeper than"},
      {"POST", "/v1/cache/geometry", "{\"uuid\": \"12345\"}", 422, "body.uuid in body must be of type uuid: \"12345\""},
      {"DELETE", "/v1/cache/models/", "{\"status\": \"done\"}", 422,
       "model.status in body should be one of [queried pending processing successed failed]"},
      {"POST", kWorkspace + "/models", "{\"models_ext\": [{\"url\": \"local://a.stp\", \"matrix\": " + json15 + "}]}",
       422, "data.models_ext.0.matrix in body should have at least 16 items"},
      {"POST", kWorkspace + "/models", "{\"models_ext\": [{\"url\": \"local://a.stp\", \"matrix\": [1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1,0]}]}",
       422, "should have at most 16 items"},
      {"POST", kWorkspace + "/models", "{\"models_ext\": [{\"matrix\": [\"1\",0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}]}", 400,
       "data.models_ext.0.matrix.0 must be of type number, not string"},
      {"POST", kWorkspace + "/models", "{\"withCleaning\": \"yes\"}", 400, "data.withCleaning must be of type boolean"},
      {"POST", kWorkspace + "/models", "", 422, "data in body is required"},
      {"DELETE", kWorkspace + "/models", "{\"models\": [1]}", 400, "models.models.0 must be of type string"},
      {"POST", "/v1/cache/compose-model", "{\"root\": {\"matrix\": [1,2,3]}}", 422, "data.root.matrix in body should have at least 16 items"},
      {"POST", "/v1/cache/compose-model", "{\"root\": {\"attrs\": {\"name\": 7}}}", 400, "data.root.attrs.name must be of type string"},
      {"POST", "/v1/cache/compose-model", "{\"root\": {\"children\": [{\"representation\": \"xyz\"}]}}", 422,
       "data.root.children.0.representation in body must be of type uuid: \"xyz\""},
      {"GET", "/v1/sessions/workspaces/not-a-uuid", "", 422, "uuid in path must be of type uuid: \"not-a-uuid\""},
      {"GET", "/v1/sessions/workspaces/a%2Fb", "", 422, "uuid in path must be of type uuid: \"a/b\""},
      {"GET", "/v1/sessions/workspaces/a+b", "", 422, "uuid in path must be of type uuid: \"a+b\""},
      {"GET", "/v1/sessions/workspaces/a%2520b", "", 422, "uuid in path must be of type uuid: \"a%20b\""},
      {"GET", "/v1/sessions/workspaces/%zz", "", 400, "invalid URL escape"},
      {"GET", "/v1/cache/geometry/aacfd53d-9789-48f9-b5a8-b87099b4a45", "", 422, "geometryUUID in path must be of type uuid"},
      {"GET", "/v1/cache/models/?store=local", "", 422, "path in query is required"},
      {"GET", "/v1/cache/models/?store=local&path=", "", 422, "path in query is required"},
      {"GET", "/v1/cache/models/?store=local&path=%zz", "", 400, "invalid URL escape in query"},
      {"GET", "/v1/models/aacfd53d-9789-48f9-b5a8-b87099b4a450/nodes", "", 422, "X-Session-ID in header is required"},
  };
  for (const Case& c : cases) {
    HttpResponse r = http_.request(c.method, c.target, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 200) << " -> " << r.body;
    json body = r.json();
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["code"], c.status);
    EXPECT_THAT(body["message"].get<std::string>(), HasSubstr(c.message)) << c.target << " " << c.body.substr(0, 200);
    EXPECT_EQ(body.size(), 2u);
  }
}

// Members the document does not declare are left alone, at the top and deep inside: the
// operation answers as it does without them.
TEST_F(RestFrame, UndeclaredBodyMembersAreIgnored) {
  auto workspace = [this] {
    return "/v1/sessions/workspaces/" + http_.request("POST", "/v1/sessions/workspaces").json().value("uuid", "");
  };
  struct Case {
    std::string method, target, plain, extended;
  } cases[] = {
      {"POST", workspace() + "/models", R"({"models_ext": [{"url": "local://x.step"}]})",
       R"({"models_ext": [{"url": "local://x.step", "name": "x"}], "comment": {"deep": [1, {"a": null}]}})"},
      {"POST", "/v1/cache/models/", R"({"url": "local://missing.step"})",
       R"({"url": "local://missing.step", "colour": "red"})"},
      {"DELETE", workspace() + "/models", R"({"models": []})", R"({"models": [], "why": "tidy"})"},
  };
  for (const Case& c : cases) {
    HttpResponse plain = http_.request(c.method, c.target, {{"Content-Type", "application/json"}}, c.plain);
    HttpResponse extended = http_.request(c.method, c.target, {{"Content-Type", "application/json"}}, c.extended);
    EXPECT_NE(plain.status, 422) << c.target << " " << plain.body;
    EXPECT_EQ(extended.status, plain.status) << c.target;
    EXPECT_EQ(extended.body, plain.body) << c.target;
  }
  EXPECT_TRUE(service_->waitForLog("Member=data.models_ext.0.name")) << service_->log();
}

TEST_F(RestFrame, HeaderAndQueryIntegersAndUuids) {
  const std::string nodes = "/v1/models/aacfd53d-9789-48f9-b5a8-b87099b4a450/nodes";
  const HeaderList session = {{"X-Session-ID", "AACFD53D978948F9B5A8B87099B4A450"}};  // no hyphens, upper case
  struct Case {
    std::string query;
    HeaderList headers;
    int status;  // 0: passes the frame (whatever the operation answers)
    std::string message;
  } cases[] = {
      {"?limit=abc", session, 422, "limit in query must be of type integer: \"abc\""},
      {"?limit=1.5", session, 422, "limit in query must be of type integer"},
      {"?limit=99999999999999999999", session, 422, "limit in query must be of type integer"},
      {"?limit=0", session, 422, "limit in query should be greater than or equal to 1"},
      {"?limit=0&limit=3", session, 0, ""},  // the last occurrence counts
      {"?limit=3&limit=0", session, 422, "greater than or equal to 1"},
      {"?limit=9223372036854775807", session, 0, ""},
      {"", {{"X-Session-ID", "xyz"}}, 422, "X-Session-ID in header must be of type uuid: \"xyz\""},
      {"", {{"X-Session-ID", "xyz"}, {"X-Session-ID", "aacfd53d-9789-48f9-b5a8-b87099b4a450"}}, 0, ""},
      {"", {{"X-Session-ID", ""}}, 422, "X-Session-ID in header is required"},
      {"", session, 0, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = http_.get(nodes + c.query, c.headers);
    if (c.status == 0) {  // whatever the operation says, the frame refused nothing
      EXPECT_NE(r.status, 422) << c.query << " " << r.body;
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr(" in query"))) << c.query;
      EXPECT_THAT(r.body, ::testing::Not(HasSubstr(" in header"))) << c.query;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    EXPECT_THAT(r.json().value("message", ""), HasSubstr(c.message)) << c.query;
  }
  // getNode has no minimum: limit 0 passes the frame.
  EXPECT_NE(http_.get(nodes + "/aacfd53d-9789-48f9-b5a8-b87099b4a450?limit=0", session).status, 422);
}

TEST_F(RestFrame, CrossOriginRequests) {
  // A preflight ends in the cross-origin layer, even for a path no operation has.
  for (const char* path : {"/v1/nothing", "/v1/sessions/workspaces", "/v1/cache/models/"}) {
    HttpResponse r = http_.request("OPTIONS", path,
                                   {{"Origin", "https://viewer.example"},
                                    {"Access-Control-Request-Method", "post"},
                                    {"Access-Control-Request-Headers", "content-type,x-session-id"},
                                    {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(*r.header("access-control-allow-methods"), "POST");
    EXPECT_EQ(*r.header("access-control-allow-headers"), "content-type,x-session-id");
    EXPECT_FALSE(r.has("access-control-allow-credentials"));
    EXPECT_FALSE(r.has("access-control-max-age"));
    // A public page never gets into the private network (this machine) through a preflight.
    EXPECT_FALSE(r.has("access-control-allow-private-network"));
    EXPECT_EQ(r.body, "");
  }
  // A method outside the list gets no permission.
  HttpResponse connect = http_.request("OPTIONS", "/v1/sessions",
                                       {{"Origin", "https://viewer.example"}, {"Access-Control-Request-Method", "CONNECT"}});
  EXPECT_EQ(connect.status, 200);
  EXPECT_FALSE(connect.has("access-control-allow-origin"));
  // Ordinary answers, errors included, carry the origin permission.
  HttpResponse err = http_.get("/v1/nothing", {{"Origin", "https://viewer.example"}});
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(*err.header("access-control-allow-origin"), "*");
  // OPTIONS without a preflight's request method goes to the router.
  EXPECT_EQ(http_.request("OPTIONS", "/v1/sessions").status, 405);
}

// Unit checks of the pieces the frame is made of.
TEST(RestFrameParts, PortsAddressesAndHosts) {
  EXPECT_EQ(rest::listenPort("12344"), 12344);
  EXPECT_EQ(rest::listenPort("abc"), 8181);
  EXPECT_EQ(rest::listenPort(""), 8181);
  EXPECT_EQ(rest::listenPort("0"), 0);
  EXPECT_EQ(rest::listenPort("12a"), 8181);
  EXPECT_EQ(rest::listenAddress("::1", 80), "[::1]:80");
  EXPECT_EQ(rest::listenAddress("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(rest::listenAddress("", 80), ":80");
  EXPECT_TRUE(rest::isLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(rest::isLoopbackHost("::1"));
  EXPECT_TRUE(rest::isLoopbackHost("localhost"));
  EXPECT_FALSE(rest::isLoopbackHost(""));
  EXPECT_FALSE(rest::isLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(rest::isLoopbackHost("10.0.0.1"));
}

TEST(RestFrameParts, PathCleaningAndDecoding) {
  EXPECT_EQ(rest::cleanPath("/v1/cache/models/"), "/v1/cache/models");
  EXPECT_EQ(rest::cleanPath("//v1///a//"), "/v1/a");
  EXPECT_EQ(rest::cleanPath("/v1/./a/../b"), "/v1/b");
  EXPECT_EQ(rest::cleanPath("/../../x"), "/x");
  EXPECT_EQ(rest::cleanPath(""), "/");
  EXPECT_EQ(rest::cleanPath("/a%2F..%2Fb"), "/a%2F..%2Fb");
  std::string out;
  EXPECT_TRUE(rest::percentDecode("a%2520b", true, out));
  EXPECT_EQ(out, "a%20b");
  EXPECT_TRUE(rest::percentDecode("a+b%2B", true, out));
  EXPECT_EQ(out, "a b+");
  EXPECT_TRUE(rest::percentDecode("a+b", false, out));
  EXPECT_EQ(out, "a+b");
  EXPECT_FALSE(rest::percentDecode("a%2", true, out));
  EXPECT_FALSE(rest::percentDecode("%g0", true, out));
  EXPECT_TRUE(rest::isUuidText("aacfd53d-9789-48f9-b5a8-b87099b4a450"));
  EXPECT_TRUE(rest::isUuidText("AACFD53D978948F9B5A8B87099B4A450"));
  EXPECT_TRUE(rest::isUuidText("aacfd53d9789-48f9b5a8-b87099b4a450"));
  EXPECT_FALSE(rest::isUuidText("aacfd53d-9789-48f9-b5a8-b87099b4a45"));
  EXPECT_FALSE(rest::isUuidText("aacfd53d--9789-48f9-b5a8-b87099b4a450"));
  EXPECT_FALSE(rest::isUuidText("{aacfd53d-9789-48f9-b5a8-b87099b4a450}"));
  EXPECT_FALSE(rest::isUuidText("gacfd53d-9789-48f9-b5a8-b87099b4a450"));
  size_t at = 0;
  EXPECT_TRUE(rest::isStandardBase64("", at));
  EXPECT_TRUE(rest::isStandardBase64("QUJDRA==", at));
  EXPECT_FALSE(rest::isStandardBase64("QUJDRA", at));      // padding is required
  EXPECT_FALSE(rest::isStandardBase64("QUJD-A==", at));    // URL-safe alphabet
  EXPECT_EQ(at, 4u);
  EXPECT_FALSE(rest::isStandardBase64("QU=D", at));
}

// Bodies with a large string (an upload's base64) parse to exactly what the plain parser gives,
// the large string held in the text's own buffer; texts it must not touch are parsed whole.
TEST(RestFrameParts, LargeBodyStringsParseAsTheWholeText) {
  const std::string big(100 << 10, 'Q');
  const std::string bigger = std::string(150 << 10, 'w') + "+/=";
  const std::string small(1000, 'x');
  const std::string cases[] = {
      R"({"url": "incoming://a.step", "fileContent": ")" + big + R"("})",
      R"({"fileContent" : ")" + big + R"(" , "url":"x"})",
      R"([")" + small + R"(", ")" + bigger + R"(", ")" + big + R"("])",      // the largest of several
      R"({"a": {"b": [1, {"c": ")" + big + R"("}]}, "d": null})",            // nested
      R"({")" + big + R"(": 1})",                                            // a member name stays
      R"({")" + big + R"(" : ")" + big + R"("})",                            // name and value alike
      R"({"f": ")" + big + R"(", "f": "later"})",                            // the last member wins
      R"({"f": ")" + big + R"(\/"})",                                         // an escape: parsed whole
      R"({"f": ")" + big + R"(", "g": "\u0000lifted"})",                     // NUL escapes: parsed whole
      R"({"f": ")" + big + "\\u00e9" + R"("})",
      R"({"f": ")" + big + "\xc3\xa9" + R"("})",                             // UTF-8 beyond ASCII
      R"({"f": ")" + big + "\xff" + R"("})",                                 // invalid UTF-8
      R"({"f": ")" + big + "\t" + R"("})",                                   // a raw control character
      R"({"f": ")" + big + R"(" "g": 1})",                                   // not JSON
      R"({"f": ")" + big + R"(", })",
      R"({"f": ")" + big,                                                    // unterminated
      R"(")" + big + R"(")",                                                 // the body is the string
      R"({"f": "short"})",
      std::string(""),
  };
  for (const std::string& text : cases) {
    const json expected = json::parse(text, nullptr, false);
    std::string copy = text;
    const json got = rest::parseJsonBody(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(got.is_discarded(), expected.is_discarded()) << text.substr(0, 40);
    if (!expected.is_discarded()) EXPECT_EQ(got, expected) << text.substr(0, 40);
  }
}

TEST(RestFrameParts, Negotiation) {
  const std::vector<std::string> text = {"text/plain", "application/json"};
  std::string accept;
  EXPECT_EQ(rest::negotiate(nullptr, text), "text/plain");
  EXPECT_EQ(rest::negotiate(&(accept = "application/json"), text), "application/json");
  EXPECT_EQ(rest::negotiate(&(accept = "*/*"), text), "text/plain");
  EXPECT_EQ(rest::negotiate(&(accept = "text/plain;q=0.5, application/json"), text), "application/json");
  EXPECT_EQ(rest::negotiate(&(accept = "application/*;q=0.9, text/*;q=0.1"), text), "application/json");
  EXPECT_EQ(rest::negotiate(&(accept = "image/png"), text), "");
  EXPECT_EQ(rest::negotiate(&(accept = "application/json;q=0"), {"application/json"}), "");
  EXPECT_EQ(rest::mediaType(" Application/JSON ; charset=utf-8"), "application/json");
}

// ---- services of their own

TEST(RestService, StopsRestBeforeRpcAndExitsZero) {
  RunOptions o;
  o.args = {"--log-level=debug"};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  // Both fronts answer: REST with the document, the RPC listener with its own 404.
  EXPECT_EQ(HttpClient(s.restPort()).get("/swagger.json").status, 200);
  EXPECT_EQ(HttpClient(s.rpcPort()).get("/other").status, 404);
  EXPECT_EQ(s.stop(SIGTERM), 0);
  std::string log = s.log();
  size_t shutting = log.find("Shutting down... ");
  size_t rest = log.find("Stopped serving open API vyr service at http://127.0.0.1:" + std::to_string(s.restPort()));
  size_t rpc = log.find("Service has stopped");
  size_t end = log.find("Stop service");
  ASSERT_NE(shutting, std::string::npos) << log;
  ASSERT_NE(rest, std::string::npos) << log;
  ASSERT_NE(rpc, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(shutting, rest);
  EXPECT_LT(rest, rpc);
  EXPECT_LT(rpc, end);
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

TEST(RestService, SigintStopsToo) {
  ServiceProcess s;
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_EQ(s.stop(SIGINT), 0);
  EXPECT_THAT(s.log(), HasSubstr("Stop service"));
}

// A request still arriving when the stop begins is read, answered and closed; a second signal
// while draining is only logged.
TEST(RestService, GracefulStopWithARequestInFlight) {
  RunOptions o;
  o.args = {"--log-level=debug"};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  HttpClient c(s.restPort());
  ASSERT_TRUE(c.connect());
  // Half the body, and the service has read it: the request is in progress.
  const std::string body = "{\"models\": [], \"withCleaning\": \"" + std::string(4096, 'x') + "\"}";
  const size_t first = body.size() / 2;
  ASSERT_TRUE(c.sendAll("POST " + kWorkspace + "/models HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  ASSERT_TRUE(c.sendAll(std::string_view(body).substr(0, first)));
  ASSERT_TRUE(c.waitServerRead());
  s.signal(SIGTERM);
  ASSERT_TRUE(s.waitForLog("Shutting down... ")) << s.log();
  s.signal(SIGTERM);
  ASSERT_TRUE(s.waitForLog("Server already shutting down")) << s.log();
  ASSERT_TRUE(c.sendAll(std::string_view(body).substr(first)));
  HttpResponse r = c.readResponse();
  expectError(r, 400, "parsing data body failed, because data.withCleaning must be of type boolean, not string",
              "in flight");
  ASSERT_TRUE(r.header("connection"));
  EXPECT_EQ(*r.header("connection"), "close");
  EXPECT_EQ(s.wait(), 0);
  EXPECT_THAT(s.log(), HasSubstr("Stopped serving open API vyr service"));
}

// A request that never completes holds the REST front's drain to its end; the RPC front still
// stops after it, and only then does the process end.
TEST(RestService, StopOutlastsADrainThatRunsOut) {
  RunOptions o;
  o.args = {"--log-level=debug"};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  HttpClient c(s.restPort());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.sendAll("POST " + kWorkspace + "/models HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 100\r\n\r\n{"));
  ASSERT_TRUE(c.waitServerRead());  // in progress, and its body never ends
  EXPECT_EQ(s.stop(SIGTERM), 0);
  const std::string log = s.log();
  const size_t ranOut = log.find("HTTP server Shutdown: context deadline exceeded");
  const size_t rest = log.find("Stopped serving open API vyr service");
  const size_t rpc = log.find("Service has stopped");
  const size_t end = log.find("Stop service");
  ASSERT_NE(ranOut, std::string::npos) << log;
  ASSERT_NE(rest, std::string::npos) << log;
  ASSERT_NE(rpc, std::string::npos) << log;
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_LT(ranOut, rest);
  EXPECT_LT(rest, rpc);
  EXPECT_LT(rpc, end);
}

// A gRPC-web call over HTTP/1.1 as raw bytes: the message in its 5-byte frame.
HttpResponse grpcWebCall(HttpClient& c, const std::string& method, const std::string& message, HeaderList headers = {}) {
  std::string frame(5, '\0');
  frame[4] = static_cast<char>(message.size());  // small messages only
  headers.emplace_back("Content-Type", "application/grpc-web+proto");
  return c.request("POST", "/wrpc/" + method, headers, frame + message);
}

// Bytes that are no UTF-8, anywhere in a request, are refused with 400 and a message naming
// where they were; none of them takes the process down: both fronts answer afterwards.
TEST(RestService, InvalidUtf8IsRefusedAndBothFrontsKeepServing) {
  RunOptions o;
  o.args = {"--log-level=trace"};  // every request is traced with its path
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  HttpClient c(s.restPort());
  const std::string uuid = "aacfd53d-9789-48f9-b5a8-b87099b4a450";
  const std::string nodes = "/v1/models/" + uuid + "/nodes";
  const HeaderList session = {{"X-Session-ID", uuid}};
  const HeaderList jsonBody = {{"Content-Type", "application/json"}};
  struct Case {
    std::string method, target;
    HeaderList headers;
    std::string body;
    std::string message;  // a part of it
  } cases[] = {
      {"GET", "/v1/cache/geometry/%ff", {}, "", "invalid UTF-8 in path \"/v1/cache/geometry/%ff\""},
      {"GET", "/v1/cache/geometry/a%ffb", {}, "", "invalid UTF-8 in path"},
      {"DELETE", "/v1/cache/geometry/%ff", {}, "", "invalid UTF-8 in path"},
      {"GET", "/v1/models/%ff/nodes", session, "", "invalid UTF-8 in path"},
      {"GET", "/v1/sessions/workspaces/%ff", {}, "", "invalid UTF-8 in path"},
      {"GET", "/v1/sessions/workspaces/%e0%80", {}, "", "invalid UTF-8 in path"},     // cut short
      {"GET", "/v1/sessions/workspaces/%c0%ae", {}, "", "invalid UTF-8 in path"},     // overlong '.'
      {"GET", "/v1/sessions/workspaces/%ed%a0%80", {}, "", "invalid UTF-8 in path"},  // a surrogate
      {"GET", "/v1/nothing/%ff", {}, "", "invalid UTF-8 in path"},
      {"GET", nodes + "?limit=%ff", session, "", "invalid UTF-8 in query \"limit=%ff\""},
      {"GET", nodes + "?%ff=1", session, "", "invalid UTF-8 in query"},
      {"GET", "/v1/cache/models/?store=local&path=a%fe", {}, "", "invalid UTF-8 in query"},
      {"GET", nodes, {{"X-Session-ID", "\xff"}}, "", "invalid UTF-8 in header x-session-id"},
      {"GET", "/v1/service/info", {{"User-Agent", "a\xc3"}}, "", "invalid UTF-8 in header user-agent"},
      {"POST", "/v1/cache/models/", {{"Content-Type", "\xff"}}, "{}", "invalid UTF-8 in header content-type"},
      {"POST", "/v1/cache/models/", jsonBody, "{\"url\": \"local://a\xff.stp\"}",
       "parsing data body failed, because it is not valid UTF-8"},
      {"POST", "/v1/sessions/workspaces/" + uuid + "/models", jsonBody, "{\"models\": [\"local://\xc0\xae\"]}",
       "parsing data body failed, because it is not valid UTF-8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    HttpResponse r = c.request(k.method, k.target, k.headers, k.body);
    EXPECT_EQ(r.status, 400) << r.body;
    ASSERT_TRUE(r.header("content-type"));
    EXPECT_EQ(*r.header("content-type"), "application/json");
    const nlohmann::json body = r.json();  // strict: the answer itself is valid UTF-8
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["code"], 400);
    EXPECT_THAT(body["message"].get<std::string>(), HasSubstr(k.message));
  }
  // The RPC front with the same bytes in its metadata and in a message's string field.
  HttpClient rpc(s.rpcPort());
  HttpResponse bad = grpcWebCall(rpc, "sync.SyncService/InitWorkspace", std::string("\x0a\x02\xff\xfe", 4),
                                 {{"Authorization", "Bearer \xff"}, {"X-Grpc-Web", "\xff"}, {"Origin", "http://\xff"}});
  EXPECT_EQ(bad.status, 200);
  EXPECT_THAT(bad.body, HasSubstr("grpc-status:")) << "answered in gRPC terms";

  // Both fronts still answer.
  EXPECT_TRUE(s.running()) << s.log();
  EXPECT_EQ(c.get("/v1/service/info").status, 200);
  HttpResponse init = grpcWebCall(rpc, "sync.SyncService/Init", "");
  EXPECT_EQ(init.status, 200);
  EXPECT_THAT(init.body, HasSubstr("grpc-status:0"));
  EXPECT_EQ(s.log().find("terminate"), std::string::npos) << s.log();
}

TEST(RestService, BodyOverTheLimitIsRefusedAndNothingWritten) {
  RunOptions o;
  o.config = {{"Api", {{"MaxBodyBytes", 4096}}}};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  HttpClient c(s.restPort());
  auto upload = [&](size_t size) {
    std::string content(size, 'A');  // valid base64
    return c.postJson("/v1/cache/models/", {{"url", "incoming://big.stp"}, {"fileContent", content}});
  };
  expectError(upload(8192), 413, "request body is larger than 4096 bytes", "over");
  EXPECT_EQ(*upload(8192).header("connection"), "close");
  // A body announced larger than the limit is refused from its header.
  HttpClient raw(s.restPort());
  ASSERT_TRUE(raw.connect());
  ASSERT_TRUE(raw.sendAll("POST /v1/cache/models/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 1000000000\r\n\r\n{"));
  expectError(raw.readResponse(), 413, "request body is larger than 4096 bytes", "announced");
  // Under the limit the frame lets it through.
  EXPECT_NE(upload(1024).status, 413);
  EXPECT_FALSE(std::filesystem::exists(s.uploadDir() + "/big.stp"));
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(s.cacheDir(), ec)) {
    EXPECT_FALSE(e.is_regular_file() && e.path().string().find("big") != std::string::npos) << e.path();
  }
}

TEST(RestService, BearerTokenWhenConfigured) {
  RunOptions o;
  o.config = {{"Api", {{"Host", "0.0.0.0"}, {"Token", "tok-3f9a"}}}};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  HttpClient c(s.restPort());
  struct Case {
    HeaderList headers;
    bool passes;
  } cases[] = {
      {{}, false},
      {{{"Authorization", "Bearer tok-3f9b"}}, false},
      {{{"Authorization", "Bearer tok-3f9"}}, false},
      {{{"Authorization", "bearer tok-3f9a"}}, false},
      {{{"Authorization", "tok-3f9a"}}, false},
      {{{"Authorization", "Bearer tok-3f9a"}}, true},
  };
  for (const Case& k : cases) {
    for (const char* path : {"/v1/sessions", "/v1/nothing"}) {
      HttpResponse r = c.get(path, k.headers);
      if (k.passes) {
        EXPECT_NE(r.status, 401) << path;
      } else {
        expectError(r, 401, "missing or invalid bearer token", path);
        EXPECT_EQ(*r.header("www-authenticate"), "Bearer");
      }
    }
  }
  // The document and preflights need no token.
  EXPECT_EQ(c.get("/swagger.json").status, 200);
  HttpResponse pre = c.request("OPTIONS", "/v1/sessions", {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(*pre.header("access-control-allow-origin"), "*");
  // A token set: no warning about the open host; the token itself is never logged.
  EXPECT_EQ(s.log().find("Api.Token is not set"), std::string::npos);
  EXPECT_EQ(s.log().find("tok-3f9a"), std::string::npos);
}

// With a token set, the files of the two pages load without it (a browser cannot send it before
// the page has asked for it); every other request, the viewer's settings and paths that would
// reach the API through a page's path included, needs it. `free` is the answer without a token;
// `withToken` shows what the same request reaches once authorised.
TEST(RestService, PageFilesNeedNoTokenTheApiDoes) {
  RunOptions o;
  o.config = {{"Api", {{"Token", "tok-51c2"}}}};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  HttpClient c(s.restPort());
  const std::string html = "text/html; charset=utf-8", script = "text/javascript; charset=utf-8",
                    css = "text/css; charset=utf-8";
  struct Case {
    const char* method;
    const char* target;
    int free;        // without a token
    int withToken;   // with the right one
    std::string type;  // content type of a page file
  } cases[] = {
      // The pages and their assets.
      {"GET", "/viewer/", 200, 200, html},
      {"GET", "/viewer/index.html", 200, 200, html},
      {"HEAD", "/viewer/", 200, 200, html},
      {"GET", "/viewer/vyr-viewer.js", 200, 200, script},
      {"GET", "/viewer/worker.js", 200, 200, script},
      {"GET", "/viewer/client.js", 200, 200, script},
      {"GET", "/viewer/client.d.ts", 200, 200, "application/typescript; charset=utf-8"},
      {"GET", "/viewer/./vyr-viewer.js", 200, 200, script},
      {"GET", "/viewer/index.html?x=/../../v1/service/info", 200, 200, html},
      {"GET", "/viewer", 308, 308, ""},
      {"GET", "/v1/docs", 200, 200, html},
      {"GET", "/v1/docs/", 200, 200, html},
      {"GET", "/v1/docs/docs.js", 200, 200, script},
      {"GET", "/v1/docs/swagger-ui-bundle.js", 200, 200, script},
      {"GET", "/v1/docs/swagger-ui.css", 200, 200, css},
      {"GET", "/swagger.json", 200, 200, "application/json"},
      // The API, the viewer's settings (they name the demonstration workspaces) and what is
      // not a page file.
      {"GET", "/v1/service/info", 401, 200, ""},
      {"GET", "/viewer/config.json", 401, 200, ""},
      {"GET", "/viewer/nothing.js", 401, 404, ""},
      {"GET", "/v1/docs/nothing.js", 401, 404, ""},
      {"GET", "/v1/docsx", 401, 404, ""},
      {"GET", "/VIEWER/index.html", 401, 404, ""},
      {"POST", "/viewer/index.html", 401, 404, ""},
      {"DELETE", "/viewer/", 401, 404, ""},
      {"PUT", "/v1/docs", 401, 404, ""},
      // Through a page's path: dots, encoded dots and slashes, doubled slashes, absolute form.
      {"GET", "/viewer/../v1/service/info", 401, 200, ""},
      {"GET", "/viewer/vyr-viewer.js/../../v1/service/info", 401, 200, ""},
      {"GET", "//viewer/../v1/service/info", 401, 200, ""},
      {"GET", "/v1/docs/../service/info", 401, 200, ""},
      {"GET", "/v1/docs/./../service/info", 401, 200, ""},
      {"GET", "/viewer/%2e%2e/v1/service/info", 401, 404, ""},
      {"GET", "/viewer/%2E%2E/v1/sessions", 401, 404, ""},
      {"GET", "/viewer%2f..%2fv1/service/info", 401, 404, ""},
      {"GET", "/v1/docs/..%2fservice/info", 401, 404, ""},
      {"GET", "/viewer/..;/v1/service/info", 401, 404, ""},
      {"GET", "/viewer/index.html%00", 401, 404, ""},
      {"GET", "/viewer\\..\\v1/service/info", 401, 404, ""},
      {"GET", "http://localhost/viewer/../v1/service/info", 401, 404, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    HttpResponse r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, k.free) << r.body;
    if (k.free == 401) {
      expectError(r, 401, "missing or invalid bearer token", k.target);
    } else if (!k.type.empty()) {
      ASSERT_TRUE(r.header("content-type"));
      EXPECT_EQ(*r.header("content-type"), k.type);
      if (std::string(k.method) == "GET") EXPECT_GT(r.body.size(), 100u);
    }
    EXPECT_EQ(c.request(k.method, k.target, {{"Authorization", "Bearer tok-51c2"}}).status, k.withToken);
    EXPECT_EQ(c.request(k.method, k.target, {{"Authorization", "Bearer tok-51c3"}}).status,
              k.free == 401 ? 401 : k.free);
  }
}

// curl with `Expect: 100-continue` (curl sends it on its own for large uploads) waits for the
// server's word before it sends the body: 100 Continue when the request will be read, else the
// final answer at once and no body on the wire. -D records every response head, interim ones
// too; the long expect timeout keeps curl from sending the body unasked.
TEST(RestService, ExpectContinueIsAnsweredBeforeTheBody) {
  RunOptions o;
  o.config = {{"Api", {{"Token", "tok-77"}, {"MaxBodyBytes", 8192}}}};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  ScratchDir dir("vyr-expect");
  struct Case {
    const char* what;
    std::string target;
    const char* token;
    const char* contentType;
    size_t bodySize;
    bool proceeds;   // 100 Continue, then the body is read
    int status;
    const char* answer;  // part of the final body
  } cases[] = {
      {"read and answered by the operation", "/v1/cache/models/", "tok-77", "application/json", 4096, true, 400,
       "Model file is not found"},
      {"no token", "/v1/cache/models/", nullptr, "application/json", 4096, false, 401, "missing or invalid bearer token"},
      {"announced over the limit", "/v1/cache/models/", "tok-77", "application/json", 16384, false, 413,
       "request body is larger than 8192 bytes"},
      {"unknown path", "/v1/nothing/here", "tok-77", "application/json", 4096, false, 404, "was not found"},
      {"media type not consumed", "/v1/cache/models/", "tok-77", "text/plain", 4096, false, 415,
       "unsupported media type"},
  };
  for (const Case& k : cases) {
    // {"url": "local://missing.step"} padded with blanks to the size wanted.
    std::string body = R"({"url": "local://missing.step"})";
    body.insert(1, std::string(k.bodySize - body.size(), ' '));
    const std::string base = dir.path() + "/case";
    { std::ofstream(base + ".req", std::ios::binary) << body; }
    std::string cmd = "curl -s --http1.1 --expect100-timeout 120 -H 'Expect: 100-continue' -X POST -D '" + base +
                      ".head' -o '" + base + ".body' -H 'Content-Type: " + k.contentType + "'";
    if (k.token) cmd += std::string(" -H 'Authorization: Bearer ") + k.token + "'";
    cmd += " --data-binary @'" + base + ".req' " + s.restBase() + k.target;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << k.what;
    const std::string head = readWhole(base + ".head"), answer = readWhole(base + ".body");
    EXPECT_EQ(head.find("HTTP/1.1 100 Continue\r\n") != std::string::npos, k.proceeds) << k.what << "\n" << head;
    EXPECT_THAT(head, HasSubstr("HTTP/1.1 " + std::to_string(k.status) + " ")) << k.what;
    EXPECT_THAT(answer, HasSubstr(k.answer)) << k.what;
    if (!k.proceeds) EXPECT_THAT(head, HasSubstr("connection: close")) << k.what;  // the unread body ends it
  }
  // The refused requests left nothing behind; the service still answers.
  HttpClient c(s.restPort());
  EXPECT_EQ(c.get("/v1/service/info", {{"Authorization", "Bearer tok-77"}}).status, 200);
}

// Api.CORS lists the origins whose pages may use the API: they are answered with their own
// origin, every other origin with no permission at all.
TEST(RestService, ConfiguredOriginsOnly) {
  RunOptions o;
  o.config = {{"Api", {{"CORS", {"https://Viewer.Example", "http://localhost:8080"}}}}};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  HttpClient c(s.restPort());
  auto preflight = [&](const std::string& origin) {
    return c.request("OPTIONS", "/v1/sessions/workspaces",
                     {{"Origin", origin},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "content-type"},
                      {"Access-Control-Request-Private-Network", "true"}});
  };
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {{"https://viewer.example", true},
               {"http://localhost:8080", true},
               {"https://viewer.example.evil", false},
               {"http://localhost:8081", false},
               {"null", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.origin);
    HttpResponse pre = preflight(k.origin);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.has("access-control-allow-origin"), k.allowed);
    EXPECT_EQ(pre.has("access-control-allow-methods"), k.allowed);
    if (k.allowed) EXPECT_EQ(*pre.header("access-control-allow-origin"), k.origin);
    EXPECT_FALSE(pre.has("access-control-allow-private-network"));
    EXPECT_FALSE(pre.has("access-control-allow-credentials"));
    HttpResponse get = c.get("/v1/service/info", {{"Origin", k.origin}});
    EXPECT_EQ(get.status, 200);  // answered; the browser keeps it from a page it does not allow
    EXPECT_EQ(get.has("access-control-allow-origin"), k.allowed);
    if (k.allowed) EXPECT_EQ(*get.header("access-control-allow-origin"), k.origin);
    ASSERT_TRUE(get.header("vary"));
    EXPECT_EQ(*get.header("vary"), "Origin");
  }
  // Without an Origin (not from a browser's page, or the same origin): as always.
  HttpResponse plain = c.get("/v1/service/info");
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.has("access-control-allow-origin"));
}

TEST(RestService, EmptyHostListensEverywhereAndWarnsWithoutToken) {
  RunOptions o;
  o.config = {{"Api", {{"Host", ""}}}};
  ServiceProcess s(o);
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_THAT(s.log(), HasSubstr("Serving open API vyr service at http://[::]:" + std::to_string(s.restPort())));
  EXPECT_THAT(s.log(), HasSubstr("level=warning msg=\"The REST API is reachable from other machines and Api.Token is not set"));
  EXPECT_EQ(HttpClient(s.restPort()).get("/swagger.json").status, 200);
}

TEST(RestService, Ipv6LoopbackInBrackets) {
  RunOptions o;
  o.config = {{"Api", {{"Host", "::1"}}}};
  ServiceProcess s(o);
  if (!s.ready() && s.log().find("::1") != std::string::npos && !s.running()) GTEST_SKIP() << "no IPv6 loopback: " << s.log();
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_THAT(s.log(), HasSubstr("Serving open API vyr service at http://[::1]:" + std::to_string(s.restPort())));
  EXPECT_EQ(HttpClient(s.restPort(), true).get("/swagger.json").status, 200);
  EXPECT_THAT(s.log(), ::testing::Not(HasSubstr("Api.Token is not set")));
}

TEST(RestService, PortThatIsNoNumberFallsBackTo8181) {
  RunOptions o;
  o.config = {{"Api", {{"Port", "abc"}}}};
  ServiceProcess s(o);
  if (!s.ready() && s.log().find("8181") != std::string::npos && s.wait() == 1) {
    GTEST_SKIP() << "port 8181 is taken on this machine: " << s.log();
  }
  ASSERT_TRUE(s.ready()) << s.log();
  EXPECT_EQ(s.restPort(), 8181);
  EXPECT_EQ(HttpClient(8181).get("/swagger.json").status, 200);
}

// The REST front in this process: a listen failure comes back as the error, nothing is left
// running, and the server that did start serves on.
TEST(RestServer, ListenFailuresAreReturned) {
  ScratchDir dir;
  ServiceConfig sc;
  sc.Cache.Directory = dir.path() + "/cache";
  sc.LocalStoreDir = dir.path();
  ContextPtr ctx = Context::background();
  auto service = CreateService(ctx, sc, {"step"});
  ASSERT_TRUE(service.ok()) << service.error().message();
  RestApiConfig cfg;
  cfg.Port = "0";
  rest::RestAPIServer first(cfg, *service);
  ASSERT_TRUE(first.Start().ok());
  ASSERT_GT(first.port(), 0);
  for (const auto& [port, message] : {std::pair<std::string, std::string>{std::to_string(first.port()), "listen tcp 127.0.0.1:"},
                                      {"70000", "listen tcp 127.0.0.1:70000: invalid port"}}) {
    cfg.Port = port;
    rest::RestAPIServer other(cfg, *service);
    EXPECT_THAT(other.Start().message(), HasSubstr(message)) << port;
    EXPECT_EQ(other.port(), 0);
  }
  EXPECT_EQ(HttpClient(first.port()).get("/swagger.json").status, 200);
  first.Stop();
  first.Wait();
  ctx->cancel();
}

// The service decides: a REST listen failure writes the error and ends with status 1, an RPC one
// logs its panic line and ends with status 2.
TEST(RestService, ListenFailureEndsTheProcessWithStatusOne) {
  ServiceProcess first;
  ASSERT_TRUE(first.ready()) << first.log();
  // The same REST port in a second service (its own TMPDIR, so its own lock file).
  RunOptions o;
  o.config = {{"Api", {{"Port", std::to_string(first.restPort())}}}};
  o.waitReady = false;
  ServiceProcess second(o);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.log(), HasSubstr("listen tcp"));
  RunOptions bad;
  bad.config = {{"Api", {{"Port", "70000"}}}};
  bad.waitReady = false;
  ServiceProcess third(bad);
  EXPECT_EQ(third.wait(), 1);
  EXPECT_THAT(third.log(), HasSubstr("invalid port"));
  RunOptions rpc;
  rpc.config = {{"Connection", {{"Port", std::to_string(first.rpcPort())}}}};
  rpc.waitReady = false;
  ServiceProcess fourth(rpc);
  EXPECT_EQ(fourth.wait(), 2);
  EXPECT_THAT(fourth.log(), HasSubstr("level=panic msg=\"Failed starting http server\""));
  EXPECT_THAT(fourth.log(), HasSubstr("listen tcp 127.0.0.1:" + std::to_string(first.rpcPort())));
}

}  // namespace
}  // namespace vyr
