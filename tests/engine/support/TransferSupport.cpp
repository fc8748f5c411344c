/*
 * Builds sync records shaped like those a server sends in a delta, and wraps file times and sorted
 * folder listings for the tests, all in record time units.
 */
#include "TransferSupport.h"

#include "basekit/Util.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <algorithm>

namespace TransferTest {

using Quillo::Sync::FSSyncRecord;
using Quillo::Sync::FSSyncRecordPtr;

// The id is derived from the full path, so the same path gives the same id. createdVersion is
// always 1, and the update is always attributed to the peer "server".
FSSyncRecordPtr makeRecord(const RecordSpec& wanted) {
    std::string name, parent;
    Quillo::Util::splitFolder(wanted.fullPath, name, parent);
    FSSyncRecordPtr record(new FSSyncRecord(Quillo::Util::createUUIDFromString(wanted.fullPath), wanted.type,
                                            name, parent, wanted.fullPath, wanted.size, wanted.modified,
                                            wanted.attribs, "", wanted.friendly));
    record->updatedVersion = wanted.version;
    record->updatedPeer = "server";
    record->createdVersion = 1;
    record->createdPeer = wanted.createdPeer;
    record->deleted = wanted.deleted ? 1 : 0;
    return record;
}

FSSyncRecordPtr fileRecord(const std::string& fullPath, std::int64_t size, std::int64_t modified) {
    RecordSpec wanted;
    wanted.fullPath = fullPath;
    wanted.size = size;
    wanted.modified = modified;
    return makeRecord(wanted);
}

FSSyncRecordPtr folderRecord(const std::string& fullPath) {
    RecordSpec wanted;
    wanted.fullPath = fullPath;
    wanted.type = 0;
    return makeRecord(wanted);
}

FSSyncRecordPtr deletedRecord(const std::string& fullPath, std::int32_t type) {
    RecordSpec wanted;
    wanted.fullPath = fullPath;
    wanted.type = type;
    wanted.deleted = true;
    return makeRecord(wanted);
}

void setModified(const std::string& path, std::int64_t modified) {
    // Poco's UTC time value uses the same 100 ns units from the same epoch as record times, so no
    // conversion is needed. modifiedOf reads it back the same way.
    Poco::File(path).setLastModified(Poco::Timestamp::fromUtcTime(modified));
}

std::int64_t modifiedOf(const std::string& path) {
    return Poco::File(path).getLastModified().utcTime();
}

std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
    try {
        Poco::File(folder).list(names);
    } catch (...) {
        names.clear();
    }
    // Names are sorted so that tests can compare listings whatever order the file system returns.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace TransferTest
