// The JSON form of a synchronisation's answer, and removals reported with
// the SELECT answer that a real server sends only for folders far larger
// than a test can fill (a scripted server).
#include "mail/sync/folder_sync.hpp"

#include "mail/cache/messages.hpp"
#include "mail/imap/imap_test_util.hpp"
#include "mail/imap/wire/tokens.hpp"
#include "support/scripted_imap.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace halvrin::mail::sync {
namespace {

TEST(SyncResultJson, MembersInOrderWithTheState) {
    SyncResult r;
    r.folder = "INBOX";
    r.added = 3;
    r.updated = 1;
    r.removed = 2;
    r.full = false;
    r.mode = "qresync";
    r.cached = 9;
    r.state = FolderState{7, 12, std::nullopt, 3, false, 10, 4, 1700000000};
    std::string out;
    serialize_sync_result(r, out);
    EXPECT_EQ(out,
              R"({"folder":"INBOX","added":3,"updated":1,"removed":2,"full":false,"mode":"qresync","cached":9,)"
              R"("state":{"uidvalidity":7,"uidnext":12,"highestmodseq":null,"lowerUid":3,"complete":false,)"
              R"("serverTotal":10,"unseen":4,"syncedAt":1700000000}})");
}

rt::Task<Result<SyncResult>> sync_on(std::uint16_t port, MailCache& cache) {
    auto s = co_await testing::connect_session(port);
    if (!s) co_return fail(std::move(s).error());
    if (auto greeting = co_await imap_read_response(*s); !greeting) co_return fail(std::move(greeting).error());
    // Enabled on an earlier run of this session: no CAPABILITY, no ENABLE.
    s->qresync_enabled = true;
    co_return co_await sync_folder(*s, cache, "INBOX", 500);
}

// The cached folder holds UIDs 5, 100000, 150003 and 150010 at HIGHESTMODSEQ
// 100; the server's SELECT answer names what went since in VANISHED
// (EARLIER), however wide its pieces, and with more pieces than are kept
// the cached UIDs are compared with the server's list instead.
TEST(SyncVanished, CachedUidsInsideTheReportedRangesGo) {
    std::string many = "* VANISHED (EARLIER) ";
    for (std::size_t i = 0; i <= kMaxUidSetSize; ++i) many += std::to_string(200001 + 2 * i) + ",";
    many.back() = '\r';
    many += '\n';
    struct Case {
        const char* name;
        std::vector<std::string> vanished;
        std::optional<std::string> search_answer;  // to "UID SEARCH UID 5:*", when the client must ask
        std::uint32_t removed;
        std::vector<std::uint32_t> left;
    };
    const Case cases[] = {
        {"one piece of 150,003 UIDs", {"* VANISHED (EARLIER) 1:150003\r\n"}, std::nullopt, 3, {150010}},
        {"pieces in any order over two lines",
         {"* VANISHED (EARLIER) 150003:99999,7\r\n", "* vanished (earlier) 5\r\n"},
         std::nullopt,
         3,
         {150010}},
        {"nothing cached among them", {"* VANISHED (EARLIER) 6:99999,150004:150009\r\n"}, std::nullopt, 0,
         {5, 100000, 150003, 150010}},
        {"more pieces than are kept", {many}, "* SEARCH 150003 150010\r\n", 2, {150003, 150010}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir{"sync-vanished"};
        auto opened = cache::open_cache_database((dir.path() / "c.sqlite").string(),
                                                 *cache::cache_cipher_from_key(std::string(32, 'k')),
                                                 cache::KeyOrigin::stored);
        ASSERT_TRUE(opened) << opened.error();
        MailCache& cache = *opened;
        std::vector<MessageHeader> headers;
        for (std::uint32_t uid : {5u, 100000u, 150003u, 150010u}) {
            MessageHeader h;
            h.uid = uid;
            h.seen = true;
            headers.push_back(h);
        }
        ASSERT_TRUE(cache::cache_put_headers(cache, "INBOX", headers));
        ASSERT_TRUE(cache::cache_put_folder_state(cache, "INBOX", FolderState{7, 150011, 100, 1, true, 4, 0, 1}));

        test::ScriptedImapServer server([&c](test::ScriptedConn& conn) {
            conn.send("* OK ready\r\n");
            const auto select = conn.expect("SELECT ");
            EXPECT_TRUE(select.text.ends_with(" (QRESYNC (7 100))")) << select.text;
            conn.send("* OK [UIDVALIDITY 7] x\r\n* OK [UIDNEXT 150011] x\r\n* OK [HIGHESTMODSEQ 120] x\r\n* 1 EXISTS\r\n");
            for (const auto& line : c.vanished) conn.send(line);
            conn.send(select.tag + " OK [READ-WRITE] done\r\n");
            if (c.search_answer) {
                const auto search = conn.expect("UID SEARCH UID 5:*");
                conn.send(*c.search_answer + search.tag + " OK done\r\n");
            }
            // Nothing more is asked: the connection stays until the client goes.
            (void)conn.read_line();
        });
        const auto r = test::run_task(sync_on(server.port(), cache));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->mode, "qresync");
        EXPECT_FALSE(r->full);
        EXPECT_EQ(r->removed, c.removed);
        EXPECT_EQ(r->cached, c.left.size());
        EXPECT_EQ(*cache::cache_list_uids(cache, "INBOX"), c.left);
        EXPECT_EQ(r->state.highestmodseq, 120u);
    }
}

}  // namespace
}  // namespace halvrin::mail::sync
