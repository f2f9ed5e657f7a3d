/*
 * Checks the link's parsing, its exact output lines and its refusals without needing a display.
 * Requests go straight to the functions beneath the serving loop, with flags and status chosen by
 * hand, and the refused ones fail before any clipboard call. The last test works on real stored
 * permissions, which it redirects to a temporary directory through the environment.
 */
#include "host/src/native/clipboard_link.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

using Kind = Request::Kind;

TEST(ClipboardLink, RequestLines) {
    struct Case {
        std::string line;
        std::optional<Kind> kind;
        std::string text;
    };
    const Case cases[] = {
        {"{\"op\":\"ping\"}\n", Kind::Ping, ""},
        {"  {\"op\":\"get\"}  \r\n", Kind::Get, ""},
        {"{\"text\":\"a\\u00e9\\n\",\"op\":\"set\"}\n", Kind::Set, "a\xc3\xa9\n"},
        {"{\"op\":\"set\",\"text\":\"\"}\n", Kind::Set, ""},
        {"{\"op\":\"ping\",\"x\":1}\n", std::nullopt, ""},
        {"{\"op\":\"ping\",\"text\":\"a\"}\n", std::nullopt, ""},
        {"{\"op\":\"get\",\"op\":\"get\"}\n", std::nullopt, ""},
        {"{\"op\":\"PING\"}\n", std::nullopt, ""},
        {"{\"op\":\"set\"}\n", std::nullopt, ""},
        {"{\"op\":\"set\",\"text\":5}\n", std::nullopt, ""},
        {"{\"op\":\"set\",\"text\":\"a\",\"text\":\"b\"}\n", std::nullopt, ""},
        {"{\"op\":1}\n", std::nullopt, ""},
        {"{\"text\":\"a\"}\n", std::nullopt, ""},
        {"{\"op\":\"set\",\"text\":{\"a\":\"b\"}}\n", std::nullopt, ""},
        {"[]\n", std::nullopt, ""},
        {"[\"ping\"]\n", std::nullopt, ""},
        {"\"ping\"\n", std::nullopt, ""},
        {"null\n", std::nullopt, ""},
        {"{}\n", std::nullopt, ""},
        {"{\"op\":\"ping\"}{\"op\":\"ping\"}\n", std::nullopt, ""},
        {"{\"op\":\"ping\"\n", std::nullopt, ""},
        {"{\"op\":\"set\",\"text\":\"\xff\"}\n", std::nullopt, ""},
        {"\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Names the line in a failure message, since all cases share the same checks.
        SCOPED_TRACE(c.line);
        auto r = parse_request(c.line);
        ASSERT_EQ(r.has_value(), c.kind.has_value());
        // A refused line has no request to look into.
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind);
        EXPECT_EQ(r->text, c.text);
    }
}

TEST(ClipboardLink, HelloAndReplyLines) {
    // The lines are compared as whole strings, so member order and spacing count too. Copy alone
    // turns on read and leaves write off.
    EXPECT_EQ(hello_line({.copy = true}, ClipboardStatus::Available),
              "{\"op\":\"hello\",\"version\":1,\"release\":\"0.18.2\",\"os\":\"windows\",\"wake\":false,"
              "\"files\":false,\"read\":true,\"write\":false,\"primary\":false}\n");
    // Files alone leave the clipboard unavailable.
    EXPECT_EQ(hello_line({.files = true}, ClipboardStatus::Unavailable),
              "{\"op\":\"hello\",\"version\":1,\"release\":\"0.18.2\",\"os\":\"windows\",\"wake\":false,"
              "\"files\":true,\"read\":false,\"write\":false,\"primary\":false}\n");
    EXPECT_EQ(reply_line({LinkReply::Kind::Pong, {}}), "{\"op\":\"pong\"}\n");
    EXPECT_EQ(reply_line({LinkReply::Kind::Ok, {}}), "{\"op\":\"ok\"}\n");
    EXPECT_EQ(reply_line({LinkReply::Kind::Error, {}}), "{\"op\":\"error\"}\n");
    // Quotes, backslashes and control characters are escaped, while é passes through as its own
    // two bytes.
    EXPECT_EQ(reply_line({LinkReply::Kind::Content, "\xc3\xa9 \"q\"\\\x01\n"}),
              "{\"op\":\"content\",\"text\":\"\xc3\xa9 \\\"q\\\"\\\\\\u0001\\n\"}\n");
    // Text that is not UTF-8 never leaves as broken JSON.
    EXPECT_EQ(reply_line({LinkReply::Kind::Content, "\xff"}), "{\"op\":\"error\"}\n");
}

TEST(ClipboardLink, StatusAndRefusalsWithoutTheClipboard) {
    // Only copy or paste makes the clipboard available.
    EXPECT_EQ(send_clipboard_status({}), ClipboardStatus::Unavailable);
    EXPECT_EQ(send_clipboard_status({.files = true}), ClipboardStatus::Unavailable);
    EXPECT_EQ(send_clipboard_status({.paste = true}), ClipboardStatus::Available);
    SharingFlags off{};
    // A ping is answered whatever the flags and status are, since it does not touch the clipboard.
    EXPECT_EQ(handle_link_request({Kind::Ping, {}}, ClipboardStatus::Unavailable, off)->kind, LinkReply::Kind::Pong);
    auto get = handle_link_request({Kind::Get, {}}, ClipboardStatus::Unavailable, off);
    ASSERT_FALSE(get.has_value());
    EXPECT_EQ(get.error().message, "unavailable");
    // Paste on but copy off: reading is still refused; an empty or oversized text is never set.
    SharingFlags paste{.paste = true};
    EXPECT_EQ(handle_link_request({Kind::Get, {}}, ClipboardStatus::Available, paste).error().message, "unavailable");
    EXPECT_EQ(handle_link_request({Kind::Set, ""}, ClipboardStatus::Available, paste).error().message, "unavailable");
    // One byte above 65528, the largest text accepted.
    EXPECT_EQ(handle_link_request({Kind::Set, std::string(65529, 'x')}, ClipboardStatus::Available, paste)
                  .error()
                  .message,
              "unavailable");
    // The length is given because a string built from the literal alone would end at the zero byte
    // and hold just "a". With it, all three bytes reach the check, which refuses the text.
    EXPECT_EQ(handle_link_request({Kind::Set, std::string("a\0b", 3)}, ClipboardStatus::Available, paste)
                  .error()
                  .message,
              "unavailable");
}

TEST(ClipboardLink, ChangedFlagsRefuseEveryRequest) {
    test::TempDir home;
    auto saved = get_env("LOCALAPPDATA");
    set_env("LOCALAPPDATA", home.path());
    // Taken after the redirection, so it holds the flags of the empty temporary directory and not
    // those of the account running the test.
    SharingFlags snapshot = sharing_flags();
    // The same ping is sent before and after the change, so the flags alone explain the different
    // answers. Files has nothing to do with a ping, yet changing it is enough.
    EXPECT_EQ(run_link_request({Kind::Ping, {}}, snapshot, ClipboardStatus::Unavailable).kind, LinkReply::Kind::Pong);
    ASSERT_TRUE(set_permission("files", true).has_value());
    EXPECT_EQ(run_link_request({Kind::Ping, {}}, snapshot, ClipboardStatus::Unavailable).kind, LinkReply::Kind::Error);
    // The environment belongs to the whole process, so later tests need the former value back.
    set_env("LOCALAPPDATA", saved);
}

}  // namespace
}  // namespace tarnvex
