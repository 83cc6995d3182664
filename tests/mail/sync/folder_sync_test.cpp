// The JSON form of a synchronisation's answer.
#include "mail/sync/folder_sync.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvrin::mail::sync
