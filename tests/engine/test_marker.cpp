// The sync folder's marker: what stands at its name is looked at and written as itself, so that a
// link put there leads neither the check nor the write anywhere else.

#include "engine/SyncFolderMarker.h"

#include "engine/FSWorker.h"
#include "store/FSSyncDB.h"
#include "support/EngineFixture.h"

#include <Poco/File.h>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

using Quillo::Sync::FSSyncDB;
using Quillo::Sync::FSWorker;
using Quillo::Sync::SyncFolderMarker;
using QuilloTest::fileExists;
using QuilloTest::LogCapture;
using QuilloTest::readFile;
using QuilloTest::TempFolder;
using QuilloTest::writeFile;

namespace {

bool isLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(SyncFolderMarker, ALinkAtItsNameIsReportedAndNeverFollowed) {
    struct Case {
        const char* what;
        bool targetExists;
    };
    for (const Case& c : {Case{"a dangling link", false}, Case{"a link to a file", true}}) {
        SCOPED_TRACE(c.what);
        TempFolder temp("marker");
        const std::string sync = temp.path() + "/QuilloSync";
        const std::string data = temp.path() + "/data";
        const std::string target = temp.path() + "/elsewhere.txt";
        const std::string marker = sync + "/" + SyncFolderMarker::kName;
        Poco::File(sync).createDirectories();
        Poco::File(data).createDirectories();
        if (c.targetExists)
            writeFile(target, "precious");
        ASSERT_EQ(0, ::symlink(target.c_str(), marker.c_str()));
        boost::shared_ptr<FSSyncDB> db(new FSSyncDB);
        ASSERT_TRUE(db->openDB(data + "/syncclient.db", ""));

        LogCapture log;
        const std::string told = "Sync folder " + sync +
                                 " is there, but its marker file .quillosync is a link, "
                                 "which is never followed, so nothing is synced or "
                                 "deleted: replace it by an empty file .quillosync to "
                                 "resume syncing, or reset the sync data";
        EXPECT_FALSE(SyncFolderMarker::isPresent(sync));
        EXPECT_FALSE(SyncFolderMarker::write(sync));
        // A first start would mark the folder; the link stays as it is.
        SyncFolderMarker::prepare(sync, *db);
        EXPECT_EQ(told, SyncFolderMarker::missingMessage(sync));
        EXPECT_EQ(2, log.count(told)) << log.dump();
        {
            FSWorker worker(sync, data, db);
            EXPECT_FALSE(worker.syncFolderPresent());
            EXPECT_EQ(told, worker.folderMissingLine());
        }
        EXPECT_TRUE(isLink(marker));
        if (c.targetExists) {
            EXPECT_EQ("precious", readFile(target));
        } else {
            EXPECT_FALSE(fileExists(target));
        }

        // The user puts a file in the link's place: that is the marker.
        ASSERT_EQ(0, ::unlink(marker.c_str()));
        EXPECT_TRUE(SyncFolderMarker::write(sync));
        EXPECT_TRUE(SyncFolderMarker::isPresent(sync));
        EXPECT_FALSE(isLink(marker));
        db->closeDB();
    }
}

} // namespace
