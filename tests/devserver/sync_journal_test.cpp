// The journal of the end of a transaction read back after the server stopped inside it: whole
// entries are undone newest first, or the transaction is finished when the store had saved it.

#include "devserver/SyncJournal.h"

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using QuilloDev::SyncJournal;
using QuilloDev::SyncJournalEntry;

TEST(SyncJournal, RecoveryUndoesEveryWholeEntryOrFinishesWhatTheStoreSaved) {
    const struct {
        const char* name;
        bool saved;       // the store's database holds the journal's id
        const char* tail; // bytes of an entry the server was writing when it stopped
    } cases[] = {
        {"not saved", false, ""},
        {"not saved, an entry cut off", false, "P 12:/some/stage"},
        {"saved", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempDir dir;
        const std::string root = dir.path();
        const std::string stored = root + "/files/dir\nwith a line break/a.txt";
        const std::string staged = root + "/uploads/pc/dir\nwith a line break/a.txt";
        const std::string aside = root + "/transaction/0";
        TestSupport::writeFile(stored, "old");
        TestSupport::writeFile(staged, "new bytes");
        fs::create_directories(root + "/transaction");
        std::string id;
        {
            SyncJournal journal(root);
            id = journal.id();
            // Each change as the server makes it: written down, then made.
            auto change = [&journal](SyncJournalEntry::Kind kind, const std::string& from,
                                     const std::string& to) {
                SyncJournalEntry entry;
                entry.kind = kind;
                entry.from = from;
                entry.to = to;
                ASSERT_TRUE(journal.write(entry));
                fs::rename(from, to);
            };
            change(SyncJournalEntry::ASIDE, stored, aside);
            change(SyncJournalEntry::PLACE, staged, stored);
        } // the server stops here: the journal stays
        std::ofstream(SyncJournal::pathIn(root), std::ios::app) << c.tail;

        SyncJournal::recover(root, root + "/transaction", c.saved ? id : "an older transaction");
        EXPECT_EQ(c.saved ? "new bytes" : "old", TestSupport::readFileOrEmpty(stored));
        EXPECT_EQ(c.saved ? "" : "new bytes", TestSupport::readFileOrEmpty(staged));
        EXPECT_FALSE(fs::exists(root + "/transaction"));
        EXPECT_FALSE(fs::exists(SyncJournal::pathIn(root)));
    }
}
