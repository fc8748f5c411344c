#pragma once

// A worker over a real database and sync folder with no server behind it, for the parts of a
// cycle that work on what a delta already brought (applying downloads, checking their paths).

#include "engine/FSWorker.h"
#include "store/FSSyncDB.h"
#include "support/EngineFixture.h"

#include <Poco/File.h>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include <string>

namespace QuilloTest {

class OfflineWorkerFixture : public ::testing::Test {
protected:
    explicit OfflineWorkerFixture(const std::string& tag) : temp(tag) {}

    // A fixture that sets more of the worker calls this first and stops on HasFatalFailure().
    void SetUp() override {
        syncFolder = temp.path() + "/QuilloSync";
        dataFolder = temp.path() + "/data";
        Poco::File(syncFolder).createDirectories();
        Poco::File(dataFolder).createDirectories();
        db.reset(new Quillo::Sync::FSSyncDB);
        ASSERT_TRUE(db->openDB(dataFolder + "/syncclient.db", ""));
        worker.reset(new Quillo::Sync::FSWorker(syncFolder, dataFolder, db));
        worker->clientId = "client-1";
        worker->remoteStatus = "server:100";
        worker->remotePeer = "server";
    }

    void TearDown() override {
        worker.reset();
        db->closeDB();
    }

    TempFolder temp;
    std::string syncFolder;
    std::string dataFolder;
    boost::shared_ptr<Quillo::Sync::FSSyncDB> db;
    boost::shared_ptr<Quillo::Sync::FSWorker> worker;
};

} // namespace QuilloTest
