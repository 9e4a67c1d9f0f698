/*
 * Starts a real page bridge on a loopback port for each fixture test and checks, over real
 * sockets, who it lets in, what it answers and which connections it gives up. Requests travel from
 * a blocking client through the bridge to a small command sink or asset function, and the answer
 * is compared as status, text or JSON. The client calls block the test thread while the bridge
 * serves them on its own, so a connected page is counted only some time after its handshake
 * returns. Tests that depend on connected pages therefore wait for the page count first. The last
 * test checks the token comparison alone, without a bridge.
 */
#include "platform/page_bridge.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/testing/descriptors.hpp"

namespace hl::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

// A sink that knows "echo" (answers its arguments), "fail" (answers an error)
// and "later" (answers from another thread); every other name is unknown.
bool test_sink(CommandCall call) {
  // The return value says whether the name is known; the outcome of the command itself goes
  // through the answer. False makes the bridge reply "Command Echo not found" for the name "Echo",
  // since names are compared with their case.
  if (call.name == "echo") {
    // Raw bytes win over arguments and are turned into a JSON string here, because a successful
    // answer must already be JSON text: the payload aGk= arrives as hi and leaves as "hi" with its
    // quotes.
    call.answer({true, call.raw ? json(*call.raw).dump() : call.args_json});
    return true;
  }
  if (call.name == "fail") {
    // Unlike a result, an error is plain text; it reaches the page as a JSON string under "error".
    call.answer({false, "That did not work."});
    return true;
  }
  if (call.name == "later") {
    // The thread holds its own copy of the answer function, since the call object is gone once the
    // sink returns. Nothing joins the thread, so a test must read the answer to know that it has
    // been given.
    std::thread([answer = call.answer] { answer({true, "42"}); }).detach();
    return true;
  }
  return false;
}

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side from sharing an info file. The
    // folder is cleared but not created here: starting the bridge has to make it.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("bridge-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    auto started = PageBridge::start({.commands = test_sink,
                                      .assets = [](std::string_view path, std::string_view) -> std::optional<PageAsset> {
                                        // Only the root path has a page; for other paths the empty
                                        // result becomes a 404.
                                        if (path == "/") return PageAsset{"<html></html>", "text/html", std::nullopt};
                                        return std::nullopt;
                                      },
                                      .info_file = dir_ / "page-bridge.json"});
    // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
    // checks the pointer before stopping the bridge.
    ASSERT_TRUE(started) << started.error();
    bridge_ = *started;
  }
  void TearDown() override {
    if (bridge_) bridge_->stop();
    std::filesystem::remove_all(dir_);
  }

  // Sends one request on a connection of its own and returns the whole response; the connection
  // closes when the function returns. Connect, write and read throw on failure, which fails the
  // test.
  bhttp::response<bhttp::string_body> http_request(bhttp::verb method, const std::string& target,
                                                   const std::string& body = "",
                                                   std::optional<std::pair<std::string, std::string>> header = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    // Setting a field replaces an earlier value, so a caller that passes "Host" overrides the
    // loopback name set just above.
    if (header) req.set(header->first, header->second);
    req.body() = body;
    // Writes the Content-Length that matches the body, so it must come after the body is assigned.
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    return res;
  }

  // A page's end of the WebSocket, used with blocking calls only, so its io_context is never run.
  // The context is declared before the stream because the stream is built on it and must be
  // destroyed first.
  struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    // Blocks until one whole message has arrived and throws if the connection ends instead.
    // Messages that arrive together stay in the stream, so two events sent in a row take two
    // reads.
    json read() {
      beast::flat_buffer buffer;
      ws.read(buffer);
      return json::parse(beast::buffers_to_string(buffer.data()));
    }
    void send(const json& msg) { ws.write(asio::buffer(msg.dump())); }
    // Sends the text as it is, which lets a test send malformed JSON or a repeated key that a json
    // value could not hold.
    void send_text(const std::string& text) { ws.write(asio::buffer(text)); }
  };

  // Throws when the bridge refuses the handshake, so tests that expect a refusal use the overload
  // with an error code instead. The client lives on the heap because an io_context cannot be
  // moved.
  std::unique_ptr<Client> connect_page(const std::string& target) {
    auto c = std::make_unique<Client>();
    c->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
    c->ws.handshake("127.0.0.1", target);
    return c;
  }

  // Polls up to 500 times, 5 ms apart, so at least 2.5 seconds pass before it gives up. The fatal
  // assertion leaves this helper only; the calling test carries on.
  void wait_for_pages(std::size_t n) {
    for (int i = 0; i < 500 && bridge_->page_count() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(bridge_->page_count(), n);
  }

  std::filesystem::path dir_;
  std::shared_ptr<PageBridge> bridge_;
};

TEST_F(PageBridgeTest, ListenerAndConnectionsAreClosedOnExec) {
  // No program this process starts holds the page's door or a page's connection.
  auto page = connect_page("/bridge?token=" + bridge_->token());
  wait_for_pages(1);
  // The test's own client socket is in the same process, but the bridge's port is its remote port,
  // not its local one. That leaves two sockets to expect.
  const auto sockets = testing::sockets_on_local_port(bridge_->port());
  ASSERT_EQ(sockets.size(), 2u) << "the listener and the page's connection";
  for (const auto& s : sockets) EXPECT_TRUE(s.close_on_exec) << "descriptor " << s.fd;
}

TEST_F(PageBridgeTest, InfoFileHoldsPortAndTokenForTheUserOnly) {
  auto bytes = read_file(bridge_->info_file());
  ASSERT_TRUE(bytes);
  json info = json::parse(std::string(bytes->begin(), bytes->end()));
  EXPECT_EQ(info["port"], bridge_->port());
  EXPECT_EQ(info["token"], bridge_->token());
  EXPECT_EQ(info["url"], bridge_->page_address());
  EXPECT_EQ(bridge_->token().size(), 64u);  // 256 bits, hexadecimal
  struct stat st{};
  ASSERT_EQ(::stat(bridge_->info_file().c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bridge_->page_address(), "http://127.0.0.1:" + std::to_string(bridge_->port()) + "/?token=" + bridge_->token());
}

TEST_F(PageBridgeTest, RequestsWithoutTheTokenAreRefused) {
  // As long as the real token, so these cases are refused for their content; the case with the
  // first character cut off has 63 characters and is refused for its length.
  const std::string wrong(bridge_->token().size(), '0');
  struct Case {
    bhttp::verb method;
    std::string target;
    std::optional<std::pair<std::string, std::string>> header;
  };
  const Case cases[] = {
      {bhttp::verb::get, "/", std::nullopt},
      {bhttp::verb::get, "/?token=" + wrong, std::nullopt},
      {bhttp::verb::get, "/?token=" + bridge_->token().substr(1), std::nullopt},
      {bhttp::verb::post, "/invoke", std::nullopt},
      {bhttp::verb::post, "/invoke", std::pair<std::string, std::string>{"Authorization", "Bearer " + wrong}},
      {bhttp::verb::post, "/invoke", std::pair<std::string, std::string>{"x-hl-bridge-token", ""}},
      // The cookie opens page files only, never commands.
      {bhttp::verb::post, "/invoke", std::pair<std::string, std::string>{"Cookie", "hl-bridge=" + bridge_->token()}},
  };
  for (const Case& c : cases) {
    auto res = http_request(c.method, c.target, R"({"cmd":"echo"})", c.header);
    EXPECT_EQ(res.result_int(), 401) << c.target;
  }
}

TEST_F(PageBridgeTest, WebSocketWithoutTheTokenIsRefusedBeforeAnyCall) {
  // The third target carries the right token on a path that is not the bridge's, and gets the same
  // 401.
  for (const std::string& target : std::vector<std::string>{"/bridge", "/bridge?token=nope", "/other?token=" + bridge_->token()}) {
    auto c = std::make_unique<Client>();
    c->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
    websocket::response_type res;
    beast::error_code ec;
    // This overload reports the refusal in the error code and keeps the HTTP response, so the
    // status can be checked.
    c->ws.handshake(res, "127.0.0.1", target, ec);
    EXPECT_TRUE(ec) << target;
    EXPECT_EQ(res.result_int(), 401) << target;
  }
  EXPECT_EQ(bridge_->page_count(), 0u);
}

TEST_F(PageBridgeTest, TokenIsAcceptedInEachForm) {
  const std::string body = R"({"id":1,"cmd":"echo","args":{"a":1}})";
  // HTTP bodies are compared as exact text, so the key order here is the order the bridge writes.
  const std::string expected = R"({"id":1,"ok":true,"result":{"a":1}})";
  EXPECT_EQ(http_request(bhttp::verb::post, "/invoke?token=" + bridge_->token(), body).body(), expected);
  EXPECT_EQ(http_request(bhttp::verb::post, "/invoke", body, std::pair<std::string, std::string>{"Authorization", "Bearer " + bridge_->token()}).body(), expected);
  EXPECT_EQ(http_request(bhttp::verb::post, "/invoke", body, std::pair<std::string, std::string>{"x-hl-bridge-token", bridge_->token()}).body(), expected);
}

// A page that a DNS rebinding pointed at the bridge sends its own site's name.
TEST_F(PageBridgeTest, OnlyTheBridgesOwnNamesAreServed) {
  const std::string port = std::to_string(bridge_->port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"127.0.0.1", 200},
      {"evil.example:" + port, 421},
      {"127.0.0.1.evil.example:" + port, 421},
      {"127.0.0.1:" + std::to_string(bridge_->port() + 1), 421},
  };
  for (const Case& c : cases) {
    // The token is valid in each case, so the Host value alone decides between 200 and 421.
    auto res = http_request(bhttp::verb::post, "/invoke?token=" + bridge_->token(), R"({"id":1,"cmd":"echo"})",
                            std::pair<std::string, std::string>{"Host", c.host});
    EXPECT_EQ(res.result_int(), c.status) << c.host;
  }
  // Nor does its WebSocket open under another name, token or not.
  auto c = std::make_unique<Client>();
  c->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
  websocket::response_type res;
  beast::error_code ec;
  c->ws.handshake(res, "evil.example:" + port, "/bridge?token=" + bridge_->token(), ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 421);
  EXPECT_EQ(bridge_->page_count(), 0u);
}

TEST_F(PageBridgeTest, PageFilesAreOneMoreRoute) {
  auto res = http_request(bhttp::verb::get, "/?token=" + bridge_->token());
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "<html></html>");
  EXPECT_EQ(res[bhttp::field::content_type], "text/html");
  // The page's own later requests carry the cookie set here.
  std::string cookie(res[bhttp::field::set_cookie]);
  EXPECT_NE(cookie.find("hl-bridge=" + bridge_->token()), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  // The address carries no token this time; the cookie alone opens the page.
  auto again = http_request(bhttp::verb::get, "/", "", std::pair<std::string, std::string>{"Cookie", "hl-bridge=" + bridge_->token()});
  EXPECT_EQ(again.result_int(), 200);
  // With a valid token a missing file gives 404 rather than 401, so the token check has passed
  // before the lookup fails.
  EXPECT_EQ(http_request(bhttp::verb::get, "/missing.js?token=" + bridge_->token()).result_int(), 404);
}

TEST_F(PageBridgeTest, CallsOverTheWebSocketGetExactlyOneAnswerEach) {
  auto page = connect_page("/bridge?token=" + bridge_->token());
  struct Case {
    std::string message;
    std::string answer;
  };
  // Missing and null arguments both reach the sink as an empty object, while an array is refused.
  // The columns in the duplicate key errors point at the closing quote of the second key: in the
  // message with id 10 the second "x" fills columns 37 to 39. Those answers have a null id
  // although the message gave one.
  const Case cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"x":[1,2]}})", R"({"id":1,"ok":true,"result":{"x":[1,2]}})"},
      {R"({"id":"a","cmd":"echo"})", R"({"id":"a","ok":true,"result":{}})"},
      {R"({"id":2,"cmd":"echo","args":null})", R"({"id":2,"ok":true,"result":{}})"},
      {R"({"id":3,"cmd":"fail","args":{}})", R"({"id":3,"ok":false,"error":"That did not work."})"},
      {R"({"id":4,"cmd":"later"})", R"({"id":4,"ok":true,"result":42})"},
      {R"({"id":5,"cmd":"Echo"})", R"({"id":5,"ok":false,"error":"Command Echo not found"})"},
      {R"({"id":6,"cmd":"echo","raw":"aGk="})", R"({"id":6,"ok":true,"result":"hi"})"},
      {R"({"id":7,"cmd":"echo","raw":"***"})",
       R"({"id":7,"ok":false,"error":"The \"raw\" payload of a command call must be base64 text."})"},
      {R"({"id":8,"cmd":"echo","args":[1]})",
       R"({"id":8,"ok":false,"error":"The arguments of a command call must be a JSON object."})"},
      {R"({"id":9})", R"({"id":9,"ok":false,"error":"A command call needs a command name in \"cmd\"."})"},
      {R"(not json)", R"({"id":null,"ok":false,"error":"A command call must be a JSON object."})"},
      // A key given twice is refused, not collapsed to one of its values.
      {R"({"id":10,"cmd":"echo","args":{"x":1,"x":2}})",
       R"({"id":null,"ok":false,"error":"A command call must not give a key twice: duplicate field `x` at line 1 column 39"})"},
      {R"({"id":11,"cmd":"echo","cmd":"fail"})",
       R"({"id":null,"ok":false,"error":"A command call must not give a key twice: duplicate field `cmd` at line 1 column 27"})"},
  };
  // One message is sent and one answer read per round, so a surplus answer would be read in the
  // next round and fail its comparison.
  for (const Case& c : cases) {
    page->send_text(c.message);
    // Parsing and dumping the expected text sorts its keys the same way as the received one, so
    // key order plays no part.
    EXPECT_EQ(page->read().dump(), json::parse(c.answer).dump()) << c.message;
  }
}

TEST_F(PageBridgeTest, DeeplyNestedCallsAreRefusedNotFollowed) {
  // Well within the message size limit, far deeper than any call needs.
  const std::size_t depth = 200'000;
  // 200,000 opening and as many closing brackets make a valid JSON array of 400,000 characters, so
  // depth is the reason for the refusal, not syntax.
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  const std::string refusal = R"({"id":null,"ok":false,"error":"A command call must not nest deeper than 64 levels."})";
  auto page = connect_page("/bridge?token=" + bridge_->token());
  // The depth limit must hold in the id as well as in the arguments. Both messages use the same
  // connection, which has to survive the first refusal.
  for (const std::string& message : {R"({"cmd":"echo","id":)" + nested + "}",
                                     R"({"cmd":"echo","args":{"a":)" + nested + "}}"}) {
    page->send_text(message);
    EXPECT_EQ(page->read().dump(), json::parse(refusal).dump());
  }
  EXPECT_EQ(http_request(bhttp::verb::post, "/invoke?token=" + bridge_->token(), R"({"cmd":"echo","id":)" + nested + "}")
                .body(),
            refusal);
  // A call of ordinary depth still goes through.
  page->send_text(R"({"id":1,"cmd":"echo","args":{"a":[[[1]]]}})");
  // This call is five levels deep: the message, its arguments and three arrays. The literal can be
  // compared directly because its keys are already in the sorted order that dump gives.
  EXPECT_EQ(page->read().dump(), R"({"id":1,"ok":true,"result":{"a":[[[1]]]}})");
}

TEST_F(PageBridgeTest, EventsReachEveryConnectedPage) {
  auto a = connect_page("/bridge?token=" + bridge_->token());
  auto b = connect_page("/bridge?token=" + bridge_->token());
  // Both pages must be counted before the events are sent, or one might not be connected yet when
  // they go out.
  wait_for_pages(2);
  bridge_->emit("hl:paired", R"({"device_name":"Phone"})");
  bridge_->emit("hl:account-deleted", "null");
  for (auto* page : {a.get(), b.get()}) {
    // Each page must receive the two events in the order they were emitted.
    EXPECT_EQ(page->read().dump(), R"({"event":"hl:paired","payload":{"device_name":"Phone"}})");
    EXPECT_EQ(page->read().dump(), R"({"event":"hl:account-deleted","payload":null})");
  }
  // The count falls only after the bridge has dealt with the close, hence another wait.
  a->ws.close(websocket::close_code::normal);
  wait_for_pages(1);
}

// Any local process can connect. Connections that never present the token
// give way to new ones, so a flood of them neither locks the page out nor
// takes more than a handful of the program's descriptors.
TEST_F(PageBridgeTest, IdleConnectionsWithoutTheTokenGiveWayToThePage) {
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    // The sockets stay in the vector so that the test's side keeps them open; those that end were
    // closed by the bridge.
    idle.emplace_back(io);
    idle.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
  }
  auto page = connect_page("/bridge?token=" + bridge_->token());
  wait_for_pages(1);
  const std::string body = R"({"id":1,"cmd":"echo","args":{"x":1}})";
  EXPECT_EQ(http_request(bhttp::verb::post, "/invoke?token=" + bridge_->token(), body).result_int(), 200);
  // The bridge has closed all but a handful of the idle ones.
  std::size_t open = 0;
  for (auto& s : idle) {
    // Without blocking, a read on a connection that is still open returns would_block at once,
    // while a closed one reports its end or an error.
    s.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    if (ec == asio::error::would_block) ++open;
  }
  EXPECT_LE(open, 16u);
}

// A caller without the token is answered at its header: the bridge reads
// none of the body it announces, so no number of such callers makes it hold
// their bodies. The answer comes while the body has not been sent at all.
TEST_F(PageBridgeTest, ABodyWithoutTheTokenIsRefusedBeforeItIsRead) {
  const std::string wrong(bridge_->token().size(), '0');
  const struct {
    const char* name;
    std::string headers;
  } cases[] = {
      {"no token", "Content-Length: 8000000\r\n"},
      {"a wrong token", "Authorization: Bearer " + wrong + "\r\nContent-Length: 8000000\r\n"},
      {"the cookie, which opens no command", "Cookie: hl-bridge=" + bridge_->token() + "\r\nContent-Length: 8000000\r\n"},
      {"a chunked body", "Transfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
    // Written by hand because the request helper would send the body too. The blank line ends the
    // header, and nothing follows it.
    const std::string head = "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n";
    asio::write(s, asio::buffer(head));
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    // A bridge that waited for the announced 8,000,000 bytes would leave this read blocked, since
    // they never come.
    bhttp::read(s, buffer, res, ec);
    ASSERT_FALSE(ec) << c.name << ": " << ec.message();
    EXPECT_EQ(res.result_int(), 401) << c.name;
    // The unread body is not taken for a next request: the connection ends.
    EXPECT_FALSE(res.keep_alive()) << c.name;
    char byte;
    // Blocks until the bridge closes its side. As no body bytes were sent, the close shows up as a
    // plain end of stream.
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << c.name;
  }
}

// Kept-alive connections that have shown the token, waiting for their next
// request, give way to a new call (the one idle the longest first); a page's
// WebSocket does not.
TEST_F(PageBridgeTest, IdleConnectionsWithTheTokenGiveWayToANewCall) {
  auto page = connect_page("/bridge?token=" + bridge_->token());
  wait_for_pages(1);
  asio::io_context io;
  // A new connection's kept-alive request with the token: its status, or the
  // error that ended it.
  auto request_on = [&](std::vector<beast::tcp_stream>& held, bhttp::verb method, const std::string& target,
                        const std::string& body) -> std::expected<bhttp::response<bhttp::string_body>, std::string> {
    // The stream goes into the caller's vector, not a local variable, so the connection is still
    // open after the response has been returned.
    held.emplace_back(io);
    held.back().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = body;
    req.prepare_payload();
    beast::error_code ec;
    bhttp::write(held.back(), req, ec);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(held.back(), buffer, res, ec);
    if (ec) return std::unexpected(ec.message());
    return res;
  };
  // Kept apart so that an index in the first vector is also the order in which those connections
  // became idle.
  std::vector<beast::tcp_stream> idle, calls;
  for (int i = 0; i < 15; ++i) {  // with the page, every place the bridge has
    auto res = request_on(idle, bhttp::verb::get, "/?token=" + bridge_->token(), "");
    ASSERT_TRUE(res) << res.error();
    ASSERT_EQ(res->result_int(), 200);
    ASSERT_TRUE(res->keep_alive());
  }
  // The page and 15 idle connections fill 16 places. Each call stays open too, so the three calls
  // push out idle connections 0, 1 and 2, leaving the page, 12 idle ones and 3 calls.
  for (int call = 0; call < 3; ++call) {
    auto res = request_on(calls, bhttp::verb::post, "/invoke?token=" + bridge_->token(), R"({"id":1,"cmd":"echo","args":{"x":1}})");
    ASSERT_TRUE(res) << "call " << call << ": " << res.error();
    EXPECT_EQ(res->body(), R"({"id":1,"ok":true,"result":{"x":1}})");
  }
  // Each call took the place of the connection idle the longest.
  for (std::size_t i = 0; i < idle.size(); ++i) {
    auto& s = idle[i].socket();
    s.non_blocking(true);
    char byte;
    beast::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);
    // End of stream is expected for indexes 0 to 2 and must not appear for 3 to 14, so closing too
    // many fails as well as closing the wrong ones.
    EXPECT_EQ(ec == asio::error::eof, i < 3) << "connection " << i << ": " << ec.message();
  }
  // The page has been silent longer than the idle connections, yet it still gets its answer.
  page->send(json{{"id", 7}, {"cmd", "echo"}, {"args", {{"y", 2}}}});
  EXPECT_EQ(page->read().dump(), R"({"id":7,"ok":true,"result":{"y":2}})");
}

TEST_F(PageBridgeTest, StopRemovesTheInfoFileAndDropsLateAnswers) {
  // Taken before the stop, so the check afterwards uses the path the running bridge reported.
  auto path = bridge_->info_file();
  bridge_->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  bridge_->emit("hl:presence", "{}");  // nothing to send to, nothing happens
  // Stopping again must do no harm; TearDown stops the same bridge a third time.
  bridge_->stop();
}

TEST(TokensEqual, ComparesWholeTexts) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  // A text that is only the beginning of the other does not match, so lengths count as well as
  // characters.
  EXPECT_FALSE(tokens_equal("abc", "ab"));
  EXPECT_FALSE(tokens_equal("", "a"));
  // Two empty texts are equal, so the comparison by itself does not turn an empty token away.
  EXPECT_TRUE(tokens_equal("", ""));
}

}  // namespace
}  // namespace hl::platform
