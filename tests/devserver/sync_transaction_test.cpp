#include "sync_harness.h"

#include <algorithm>

using namespace SyncTest;

namespace {

std::vector<std::string> paths(const std::vector<SyncStoreRecordPtr>& records) {
    std::vector<std::string> out;
    for (const auto& record : records)
        out.push_back(record->fullPath);
    std::sort(out.begin(), out.end());
    return out;
}

std::string crcOf(const std::string& path, std::int64_t length) {
    std::string crc;
    EXPECT_TRUE(Quillo::Util::getFileCRC(path, crc, 0, length));
    return crc;
}

} // namespace

TEST(SyncTransaction, FileTravelsFromOneClientToAnotherAndTheDeletionBack) {
    Server server;
    Client a(server, "client-a"), b(server, "client-b");

    a.addFolder("docs");
    SyncStoreRecordPtr sent = a.addFile("docs/a.txt", "hello world", 1700000000);
    EXPECT_EQ("1", a.cycle()["result"]);
    EXPECT_EQ("hello world", readFile(server.stored("docs/a.txt")));
    EXPECT_EQ(recordTime(1700000000), Poco::File(server.stored("docs/a.txt")).getLastModified().utcTime());
    EXPECT_FALSE(fileExists(server.staged("client-a", "docs/a.txt"))) << "moved out of the staging folder";

    // The store and its status set survive a restart of the server.
    server.restart();

    ASSERT_EQ("true", b.lock()["success"]);
    Quillo::Message delta = b.getDelta();
    EXPECT_EQ("SYNCSERVER", b.remotePeer);
    EXPECT_EQ("/files", b.downloadBase);
    EXPECT_EQ("2", field(delta, "QUILLO_SYNC_PROTOCOL_VERSION"));
    EXPECT_EQ("", b.localStatus) << "the client's own set comes back as LocalStatus";
    EXPECT_EQ("client-a:2", b.serverStatus);
    ASSERT_EQ((std::vector<std::string>{"docs", "docs/a.txt"}), paths(b.downloads));
    for (const auto& record : b.downloads) {
        if (record->fullPath != "docs/a.txt")
            continue;
        EXPECT_EQ(sent->objId, record->objId);
        EXPECT_EQ(sent->updatedVersion, record->updatedVersion);
        EXPECT_EQ("client-a", record->updatedPeer);
        EXPECT_EQ(11, record->size);
        EXPECT_EQ("a.txt", record->name);
        EXPECT_EQ("docs", record->parent);
        EXPECT_EQ("PC of client-a", record->friendly);
    }
    b.applyDelta();
    b.computeSendList();
    EXPECT_TRUE(b.sendList.empty()) << "records just received must not bounce back";

    b.remove("docs/a.txt");
    b.computeSendList();
    ASSERT_EQ((std::vector<std::string>{"docs/a.txt"}), b.sendPaths());
    ASSERT_TRUE(b.begin());
    EXPECT_EQ("1", b.end().front()["result"]);
    EXPECT_EQ("true", b.unlock()["success"]);
    EXPECT_FALSE(fileExists(server.stored("docs/a.txt")));
    EXPECT_TRUE(Poco::File(server.stored("docs")).isDirectory());

    ASSERT_EQ("true", a.lock()["success"]);
    a.getDelta();
    ASSERT_EQ(1u, a.downloads.size());
    EXPECT_TRUE(a.downloads[0]->isDeleted());
    EXPECT_EQ("client-b", a.downloads[0]->updatedPeer);
    a.applyDelta();
    EXPECT_TRUE(a.held("docs/a.txt")->isDeleted());
    a.computeSendList();
    EXPECT_TRUE(a.sendList.empty());

    // Nothing new on either side: an empty delta.
    ASSERT_EQ("true", a.unlock()["success"]);
    ASSERT_EQ("true", b.lock()["success"]);
    EXPECT_EQ("GETSYNCDELTA", b.getDelta().getCommand());
    EXPECT_TRUE(b.downloads.empty());
    EXPECT_TRUE(b.sendList.empty());
}

// A transaction is taken whole or not at all: one refused record leaves the store, the files and
// the server's knowledge as they were, so the client sends the same records again and no other
// client is given any of them in the meantime.
TEST(SyncTransaction, ARefusedTransactionKeepsNothingAndComesBackWhole) {
    Server server;
    Client a(server, "client-a"), b(server, "client-b");
    a.addFile("shared.txt", "v1");
    a.addFile("edited.txt", "before");
    a.addFolder("folder");
    a.addFile("old.txt", "old");
    ASSERT_EQ("1", a.cycle()["result"]);
    ASSERT_EQ("", b.cycle()["result"]) << "b only receives";
    const std::int64_t known = a.store.getSyncStatusSet().getVersion("client-a"); // all of it was taken

    // b changes the file and adds one to the folder; a, without having seen either, changes the
    // file too and deletes the folder.
    b.changeFile("shared.txt", "b's version");
    b.addFile("folder/from-b.txt", "b's file");
    ASSERT_EQ("1", b.cycle()["result"]);

    ASSERT_EQ("true", a.lock()["success"]);
    ASSERT_TRUE(a.begin());
    a.changeFile("shared.txt", "a's version");    // refused: a conflict
    a.changeFile("edited.txt", "after!");         // an accepted edit of a held file
    a.addFile("new.txt", "fresh");                // an accepted new file
    a.remove("folder");                           // refused: b's file is in it
    a.remove("old.txt");                          // an accepted delete
    a.addFile("lost-upload.txt", "never staged"); // refused: nothing staged
    a.computeSendList();
    ASSERT_EQ(6u, a.sendList.size());
    a.stage("shared.txt", "a's version");
    a.stage("edited.txt", "after!");
    a.stage("new.txt", "fresh");
    XmlRecords reply = a.end();
    EXPECT_EQ("0", reply[0]["result"]);
    std::map<std::string, std::string> reasons;
    for (std::size_t i = 1; i < reply.size(); ++i)
        reasons[reply[i]["fullpath"]] = reply[i]["message"];
    EXPECT_EQ((std::map<std::string, std::string>{{"folder", "foldernotempty"},
                                                  {"lost-upload.txt", "notuploaded"},
                                                  {"shared.txt", "conflict"}}),
              reasons);

    EXPECT_EQ("b's version", readFile(server.stored("shared.txt")));
    EXPECT_EQ("before", readFile(server.stored("edited.txt")));
    EXPECT_EQ("old", readFile(server.stored("old.txt")));
    EXPECT_TRUE(Poco::File(server.stored("folder")).isDirectory());
    EXPECT_FALSE(fileExists(server.stored("new.txt")));
    EXPECT_FALSE(fileExists(server.stored("lost-upload.txt")));
    EXPECT_EQ("after!", readFile(server.staged("client-a", "edited.txt")))
        << "uploads stay staged for the next try";
    EXPECT_EQ("fresh", readFile(server.staged("client-a", "new.txt")));

    a.getDelta();
    EXPECT_EQ(known, Quillo::DataSyncStatusSet(a.serverStatus).getVersion("client-a"));
    std::vector<std::string> again = a.sendPaths();
    std::sort(again.begin(), again.end());
    EXPECT_EQ((std::vector<std::string>{"edited.txt", "folder", "lost-upload.txt", "new.txt", "old.txt",
                                        "shared.txt"}),
              again);
    EXPECT_EQ(2u, a.downloads.size()) << "the changes a has not seen come down";
    EXPECT_EQ("true", a.unlock()["success"]);
    EXPECT_EQ("", b.cycle()["result"]) << "b is given nothing of the refused transaction";
    EXPECT_TRUE(b.downloads.empty());

    // Once a has taken the server's change and its own folder stays, everything goes in one go.
    ASSERT_EQ("true", a.lock()["success"]);
    a.getDelta();
    a.applyDelta();
    SyncStoreRecordPtr kept(new SyncStoreRecord(*a.held("folder")));
    ASSERT_TRUE(a.store.updateRecord(kept));
    a.changeFile("shared.txt", "a after b");
    a.contents["lost-upload.txt"] = "never staged";
    ASSERT_TRUE(a.begin());
    a.stageSendList();
    EXPECT_EQ("1", a.end().front()["result"]);
    EXPECT_EQ("a after b", readFile(server.stored("shared.txt")));
    EXPECT_EQ("after!", readFile(server.stored("edited.txt")));
    EXPECT_EQ("b's file", readFile(server.stored("folder/from-b.txt")));
    EXPECT_FALSE(fileExists(server.stored("old.txt")));
    a.getDelta();
    EXPECT_TRUE(a.sendList.empty());
    EXPECT_EQ("true", a.unlock()["success"]);
}

TEST(SyncTransaction, QuotaRefusesWhatWouldExceedIt) {
    DevServerOptions options;
    options.quotaBytes = 10;
    Server server(options);
    Client a(server, "client-a");
    a.addFile("eight.bin", "12345678");
    ASSERT_EQ("1", a.cycle()["result"]);

    a.addFile("five.bin", "12345");
    a.addFolder("empty-folder");
    XmlRecord result = a.cycle();
    EXPECT_EQ("0", result["result"]);
    EXPECT_EQ("exceededsyncsize", result["message"]);
    EXPECT_FALSE(fileExists(server.stored("five.bin")));
    EXPECT_FALSE(fileExists(server.stored("empty-folder"))) << "nothing of a refused transaction is kept";

    // Shrinking a file within the quota and deleting make room.
    a.changeFile("eight.bin", "1234");
    EXPECT_EQ("1", a.cycle()["result"]) << "4 + 5 bytes fit into 10";
    EXPECT_EQ("12345", readFile(server.stored("five.bin")));
    EXPECT_TRUE(Poco::File(server.stored("empty-folder")).isDirectory());

    // A deletion in the same transaction frees its bytes for a new file.
    a.remove("five.bin");
    a.addFile("six.bin", "123456");
    EXPECT_EQ("1", a.cycle()["result"]) << "4 + 6 bytes fit once the 5 are gone";
    EXPECT_FALSE(fileExists(server.stored("five.bin")));
    EXPECT_EQ("123456", readFile(server.stored("six.bin")));
}

TEST(SyncTransaction, FolderTombstoneRemovesTheFolderOnlyWhenNothingLiveIsLeftInside) {
    Server server;
    Client a(server, "client-a");
    a.addFolder("top");
    a.addFolder("top/sub");
    a.addFile("top/sub/f.txt", "f");
    a.addFile("top/g.txt", "g");
    ASSERT_EQ("1", a.cycle()["result"]);

    a.remove("top");
    XmlRecord refused = a.cycle();
    EXPECT_EQ("0", refused["result"]);
    EXPECT_EQ("foldernotempty", refused["message"]);
    EXPECT_TRUE(fileExists(server.stored("top/g.txt")));

    // With the contents deleted in the same transaction, in any order, it goes.
    a.remove("top/sub/f.txt");
    a.remove("top/sub");
    a.remove("top/g.txt");
    EXPECT_EQ("1", a.cycle()["result"]);
    EXPECT_FALSE(fileExists(server.stored("top")));
}

TEST(SyncTransaction, BeginTransactionListsStagedFilesWithTheirStagedSize) {
    Server server;
    Client a(server, "client-a");
    ASSERT_EQ("true", a.lock()["success"]);
    a.stage("big/part.bin", std::string(400, 'x'));
    a.stage("whole.txt", "done");
    ASSERT_TRUE(a.begin());
    ASSERT_EQ(2u, a.serverFiles.size());
    EXPECT_EQ("big/part.bin", a.serverFiles[0]->fullPath);
    EXPECT_EQ(400, a.serverFiles[0]->size);
    EXPECT_EQ("part.bin", a.serverFiles[0]->name);
    EXPECT_EQ("big", a.serverFiles[0]->parent);
    EXPECT_EQ(SyncStoreRecord::TYPE_FILE, a.serverFiles[0]->type);
    EXPECT_EQ(Quillo::Util::createUUIDFromString("big/part.bin"), a.serverFiles[0]->objId);
    EXPECT_EQ("whole.txt", a.serverFiles[1]->fullPath);
    EXPECT_EQ(4, a.serverFiles[1]->size);

    // Another client's staging is not listed.
    Client b(server, "client-b");
    ASSERT_EQ("true", a.unlock()["success"]);
    ASSERT_EQ("true", b.lock()["success"]);
    ASSERT_TRUE(b.begin());
    EXPECT_TRUE(b.serverFiles.empty());
}

TEST(SyncTransaction, ChecksumOfStoredAndStagedFiles) {
    Server server;
    Client a(server, "client-a");
    a.addFile("dir/stored.txt", "0123456789abcdef");
    ASSERT_EQ("1", a.cycle()["result"]);
    ASSERT_EQ("true", a.lock()["success"]);
    a.stage("dir/partial.bin", "partial content");

    const std::string stored = server.stored("dir/stored.txt");
    const std::string staged = server.staged("client-a", "dir/partial.bin");
    struct Case {
        const char* download;
        const char* fullPath;
        const char* length;
        std::string expected; // empty: refused
    } cases[] = {
        {"1", "/files/dir/stored.txt", "16", crcOf(stored, 16)},
        {"1", "\\files\\dir\\stored.txt", "10", crcOf(stored, 10)},
        {"1", "/files/dir/stored.txt", "0", "00000000"},
        {"0", "dir/partial.bin", "7", crcOf(staged, 7)},
        {"0", "dir\\partial.bin", "15", crcOf(staged, 15)},
        {"1", "/files/dir/stored.txt", "17", ""}, // past the end
        {"1", "/files/dir/missing.txt", "1", ""},
        {"1", "/files/dir", "0", ""},                     // a folder
        {"0", "dir/stored.txt", "16", crcOf(stored, 16)}, // nothing staged: the held file
        {"0", "dir/missing.txt", "1", ""},
        {"1", "dir/stored.txt", "1", ""}, // a download names the download base path
        {"1", "/uploads/client-a/dir/partial.bin", "1", ""},
        {"2", "/files/dir/stored.txt", "1", ""},
        {"1", "/files/dir/stored.txt", "-1", ""},
        {"1", "/files/dir/stored.txt", "abc", ""},
    };
    for (const Case& c : cases) {
        XmlRecord reply = firstRecord(server.call("GET", "getchecksum",
                                                  a.query({{"download", c.download},
                                                           {"fullpath", c.fullPath},
                                                           {"start", "0"},
                                                           {"length", c.length}})),
                                      "command");
        if (c.expected.empty()) {
            EXPECT_EQ("0", reply["result"]) << c.download << " " << c.fullPath << " " << c.length;
        } else {
            EXPECT_EQ("1", reply["result"]) << c.fullPath;
            EXPECT_EQ(c.expected, reply["message"]) << c.fullPath << " " << c.length;
        }
    }
}

TEST(SyncTransaction, BeginTransactionListsTheFilesTheServerHolds) {
    Server server;
    Client a(server, "client-a");
    a.addFile("docs/a.txt", "alpha", 1700000000);
    a.addFile("b.txt", "bravo!", 1700000100);
    a.addFolder("docs");
    a.addFile("gone.txt", "g");
    ASSERT_EQ("1", a.cycle()["result"]);
    a.remove("gone.txt");
    ASSERT_EQ("1", a.cycle()["result"]);

    Client b(server, "client-b");
    ASSERT_EQ("true", b.lock()["success"]);
    b.stage("b.txt", "bra"); // b's own part of b.txt comes first and stands for that path
    ASSERT_TRUE(b.begin());
    std::vector<std::string> listed;
    for (const auto& record : b.serverFiles)
        listed.push_back(record->fullPath + ":" + std::to_string(record->size));
    EXPECT_EQ((std::vector<std::string>{"b.txt:3", "docs/a.txt:5"}), listed) << "no folder, no deleted file";
    const SyncStoreRecordPtr& heldFile = b.serverFiles[1];
    EXPECT_EQ(Quillo::Util::createUUIDFromString("docs/a.txt"), heldFile->objId);
    EXPECT_EQ("a.txt", heldFile->name);
    EXPECT_EQ("docs", heldFile->parent);
    EXPECT_EQ(SyncStoreRecord::TYPE_FILE, heldFile->type);
    EXPECT_EQ(a.held("docs/a.txt")->modified, heldFile->modified);
}

TEST(SyncTransaction, SkipUploadStagesTheHeldFileForARecordOfTheSameTime) {
    Server server;
    Client a(server, "client-a");
    a.addFile("photo.jpg", "JPEGDATA", 1700000000);
    ASSERT_EQ("1", a.cycle()["result"]);
    Client b(server, "client-b");
    b.cycle();

    // b sends a new version of the file with its bytes and time unchanged (as after a reset of its
    // sync data); it asks to skip.
    ASSERT_EQ("true", b.lock()["success"]);
    b.getDelta();
    SyncStoreRecordPtr same(new SyncStoreRecord(*b.held("photo.jpg")));
    ASSERT_TRUE(b.store.updateRecord(same));
    b.computeSendList();
    ASSERT_TRUE(b.begin());

    auto skip = [&](const std::string& fullPath, const std::string& size) {
        return firstRecord(
            server.call("GET", "skipupload", b.query({{"fullpath", fullPath}, {"size", size}})),
            "command")["result"];
    };
    EXPECT_EQ("0", skip("photo.jpg", "9")) << "another size";
    EXPECT_EQ("0", skip("other.jpg", "8"));
    EXPECT_FALSE(fileExists(server.staged("client-b", "photo.jpg")));
    EXPECT_EQ("1", skip("photo.jpg", "8"));
    EXPECT_EQ("JPEGDATA", readFile(server.staged("client-b", "photo.jpg")));
    EXPECT_EQ("1", skip("photo.jpg", "8")) << "asking again is harmless";

    XmlRecords reply = b.end();
    EXPECT_EQ("1", reply.front()["result"]);
    EXPECT_EQ("JPEGDATA", readFile(server.stored("photo.jpg")));
    EXPECT_EQ("true", b.unlock()["success"]);

    a.cycle();
    EXPECT_EQ("client-b", a.held("photo.jpg")->updatedPeer);
}

TEST(SyncTransaction, AnEditThatKeepsTheSizeIsNeverTakenFromTheHeldFile) {
    Server server;
    Client a(server, "client-a");
    a.addFile("note.txt", "one", 1700000000);
    ASSERT_EQ("1", a.cycle()["result"]);
    Client b(server, "client-b");
    b.cycle();

    // b edits the file to other bytes of the same length; the begin-transaction reply lists the
    // held file at that length, so the client asks to skip as its upload rules say.
    ASSERT_EQ("true", b.lock()["success"]);
    b.getDelta();
    b.changeFile("note.txt", "TWO");
    b.computeSendList();
    ASSERT_TRUE(b.begin());
    ASSERT_EQ(1u, b.serverFiles.size());
    ASSERT_EQ(3, b.serverFiles[0]->size);
    EXPECT_EQ(
        "1", firstRecord(server.call("GET", "skipupload", b.query({{"fullpath", "note.txt"}, {"size", "3"}})),
                         "command")["result"]);
    XmlRecords refused = b.end();
    EXPECT_EQ("0", refused.front()["result"]);
    EXPECT_EQ("notuploaded", refused.front()["message"]);
    EXPECT_EQ("one", readFile(server.stored("note.txt")));
    EXPECT_FALSE(fileExists(server.staged("client-b", "note.txt"))) << "the copy is gone";
    EXPECT_EQ("true", b.unlock()["success"]);

    // The next transaction no longer offers the held file for that path: b uploads it whole.
    ASSERT_EQ("true", b.lock()["success"]);
    b.getDelta();
    b.computeSendList();
    ASSERT_TRUE(b.begin());
    EXPECT_TRUE(b.serverFiles.empty());
    EXPECT_EQ(
        "0", firstRecord(server.call("GET", "skipupload", b.query({{"fullpath", "note.txt"}, {"size", "3"}})),
                         "command")["result"]);
    b.stage("note.txt", "TWO");
    EXPECT_EQ("1", b.end().front()["result"]);
    EXPECT_EQ("TWO", readFile(server.stored("note.txt")));
    EXPECT_EQ("true", b.unlock()["success"]);

    // Once the whole upload was taken, the held file is offered again.
    ASSERT_EQ("true", b.lock()["success"]);
    ASSERT_TRUE(b.begin());
    EXPECT_EQ(1u, b.serverFiles.size());
    EXPECT_EQ("true", b.unlock()["success"]);
}

// A client that compared the whole held file's checksum with its own before asking to skip sends
// the same bytes: the end of the transaction takes the held copy whatever the record's time. A
// checksum of an earlier transaction does not count.
TEST(SyncTransaction, ASkipAfterTheWholeChecksumOfTheHeldFileIsTakenForAnyTime) {
    Server server;
    Client a(server, "client-a");
    a.addFile("same.txt", "same bytes");
    a.addFile("other.txt", "other byte");
    ASSERT_EQ("1", a.cycle()["result"]);
    Client b(server, "client-b");
    b.cycle();
    auto checksum = [&](const std::string& fullPath) {
        return firstRecord(
            server.call(
                "GET", "getchecksum",
                b.query({{"download", "0"}, {"fullpath", fullPath}, {"start", "0"}, {"length", "10"}})),
            "command")["message"];
    };
    auto skipAndEnd = [&](const std::string& fullPath) {
        EXPECT_EQ("1", firstRecord(server.call("GET", "skipupload",
                                               b.query({{"fullpath", fullPath}, {"size", "10"}})),
                                   "command")["result"]);
        XmlRecords reply = b.end();
        EXPECT_EQ("true", b.unlock()["success"]);
        return reply.front();
    };

    // The same bytes with a new time (a file touched, or made again with the same contents).
    ASSERT_EQ("true", b.lock()["success"]);
    b.getDelta();
    b.changeFile("same.txt", "same bytes");
    ASSERT_TRUE(b.begin());
    EXPECT_EQ(crcOf(server.stored("same.txt"), 10), checksum("same.txt"));
    EXPECT_EQ("1", skipAndEnd("same.txt")["result"]);
    a.cycle();
    EXPECT_EQ(b.held("same.txt")->modified, a.held("same.txt")->modified) << "the new time reaches a";

    ASSERT_EQ("true", b.lock()["success"]);
    ASSERT_TRUE(b.begin());
    checksum("other.txt");
    EXPECT_EQ("true", b.unlock()["success"]);
    ASSERT_EQ("true", b.lock()["success"]);
    b.getDelta();
    b.changeFile("other.txt", "other byte");
    ASSERT_TRUE(b.begin());
    XmlRecord refused = skipAndEnd("other.txt");
    EXPECT_EQ("0", refused["result"]);
    EXPECT_EQ("notuploaded", refused["message"]);
}

TEST(SyncTransaction, DeltaFaultsAndVersionOverride) {
    Server server;
    Client a(server, "client-a");
    a.addFile("x.txt", "x");
    ASSERT_EQ("1", a.cycle()["result"]);
    Client b(server, "client-b");
    ASSERT_EQ("true", b.lock()["success"]);

    DevFault fail;
    fail.deltaFail = true;
    EXPECT_EQ("GETDELTAFAIL", b.getDelta(&fail).getCommand());
    EXPECT_TRUE(b.downloads.empty());

    DevFault version;
    version.protocolVersion = "1";
    Quillo::Message old = b.getDelta(&version);
    EXPECT_EQ("1", field(old, "QUILLO_SYNC_PROTOCOL_VERSION"));

    DevFault omitted;
    omitted.protocolVersion = "-";
    Quillo::Message none = b.getDelta(&omitted);
    EXPECT_FALSE(none.getRow("DataSync").hasField("QUILLO_SYNC_PROTOCOL_VERSION"));
    EXPECT_EQ(1u, b.downloads.size());
}

TEST(SyncTransaction, TypeChangeOfAPathReplacesTheOldObject) {
    Server server;
    Client a(server, "client-a");
    a.addFile("thing", "file first");
    ASSERT_EQ("1", a.cycle()["result"]);

    // The file becomes a folder: the client's record of that path changes its kind.
    SyncStoreRecordPtr folder(new SyncStoreRecord(*a.held("thing")));
    folder->type = SyncStoreRecord::TYPE_FOLDER;
    folder->size = 0;
    ASSERT_TRUE(a.store.updateRecord(folder));
    a.contents.erase("thing");
    a.addFile("thing/inner.txt", "inside");
    EXPECT_EQ("1", a.cycle()["result"]);
    EXPECT_TRUE(Poco::File(server.stored("thing")).isDirectory());
    EXPECT_EQ("inside", readFile(server.stored("thing/inner.txt")));
}

// Uploads staged for records that the end of a transaction no longer names go, whatever its
// outcome: after a refusal the user may delete files, and their uploads must not hold the disk.
TEST(SyncTransaction, StagedUploadsThatNoRecordNamesGoAtTheEnd) {
    Server server;
    Client a(server, "client-a");
    ASSERT_EQ("true", a.lock()["success"]);
    a.addFile("kept.txt", "kept");
    a.addFile("missing.txt", "never staged"); // refused: the transaction is undone
    ASSERT_TRUE(a.begin());
    a.stage("kept.txt", "kept");
    a.stage("deleted-later/big.bin", std::string(1000, 'b')); // named by no record
    a.stage("deleted-later/sub/more.bin", "m");
    XmlRecords reply = a.end();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ("0", reply[0]["result"]);
    EXPECT_EQ("kept", readFile(server.staged("client-a", "kept.txt"))) << "named: staged for the next try";
    EXPECT_FALSE(fileExists(server.staged("client-a", "deleted-later"))) << "unnamed: gone with its folders";
    EXPECT_TRUE(Poco::File(server.root() + "/uploads/client-a").isDirectory());

    // The next, accepted, transaction names only what is left; an upload staged since that it
    // does not name goes too.
    a.remove("missing.txt");
    a.stage("stray.txt", "stray");
    ASSERT_TRUE(a.begin());
    reply = a.end();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ("1", reply[0]["result"]);
    EXPECT_EQ("kept", readFile(server.stored("kept.txt")));
    EXPECT_FALSE(fileExists(server.staged("client-a", "stray.txt")));
    ASSERT_TRUE(a.begin());
    EXPECT_TRUE(std::none_of(a.serverFiles.begin(), a.serverFiles.end(),
                             [](const SyncStoreRecordPtr& r) { return r->fullPath == "stray.txt"; }));
}

// The save of the store is where a transaction is taken: when it fails, the files go back to what
// the saved store names, also after a restart, and the client's next try goes through.
TEST(SyncTransaction, AFailedSaveUndoesTheChangesToTheFiles) {
    Server server;
    Client a(server, "client-a"), b(server, "client-b");
    a.addFile("edited.txt", "before");
    a.addFile("deleted.txt", "deleted");
    ASSERT_EQ("1", a.cycle()["result"]);

    ASSERT_EQ("true", a.lock()["success"]);
    a.changeFile("edited.txt", "after, longer");
    a.remove("deleted.txt");
    a.addFolder("new");
    a.addFile("new/file.txt", "new");
    ASSERT_TRUE(a.begin());
    a.stageSendList();
    DevFault failSave;
    failSave.failStoreSave = true;
    DevReply failed = server.call("POST", "endtransaction", a.query(), bodyOf(a.endMessage()), &failSave);
    EXPECT_EQ("servererror", firstRecord(failed, "command")["message"]);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "at once" : "after a restart");
        EXPECT_EQ("before", readFile(server.stored("edited.txt")));
        EXPECT_EQ("deleted", readFile(server.stored("deleted.txt")));
        EXPECT_FALSE(fileExists(server.stored("new")));
        EXPECT_FALSE(fileExists(server.root() + "/transaction"));
        EXPECT_EQ("after, longer", readFile(server.staged("client-a", "edited.txt"))) << "staged again";
        EXPECT_EQ("new", readFile(server.staged("client-a", "new/file.txt")));
        server.restart();
    }
    EXPECT_EQ("true", a.unlock()["success"]);
    EXPECT_EQ("", b.cycle()["result"]);
    EXPECT_EQ((std::map<std::string, std::string>{{"deleted.txt", "deleted"}, {"edited.txt", "before"}}),
              b.contents);

    EXPECT_EQ("1", a.cycle()["result"]);
    EXPECT_EQ("after, longer", readFile(server.stored("edited.txt")));
    EXPECT_FALSE(fileExists(server.stored("deleted.txt")));
    EXPECT_EQ("new", readFile(server.stored("new/file.txt")));
}
