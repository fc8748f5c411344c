#include "TransferSupport.h"

#include "basekit/Util.h"

#include <Poco/File.h>
#include <Poco/Timestamp.h>

#include <algorithm>

namespace TransferTest {

using Quillo::Sync::FSSyncRecord;
using Quillo::Sync::FSSyncRecordPtr;

FSSyncRecordPtr makeRecord(const RecordSpec& spec) {
    std::string name, parent;
    Quillo::Util::splitFolder(spec.fullPath, name, parent);
    FSSyncRecordPtr record(new FSSyncRecord(Quillo::Util::createUUIDFromString(spec.fullPath), spec.type,
                                            name, parent, spec.fullPath, spec.size, spec.modified,
                                            spec.attribs, "", spec.friendly));
    record->updatedVersion = spec.version;
    record->updatedPeer = "server";
    record->createdVersion = 1;
    record->createdPeer = spec.createdPeer;
    record->deleted = spec.deleted ? 1 : 0;
    return record;
}

FSSyncRecordPtr fileRecord(const std::string& fullPath, std::int64_t size, std::int64_t modified) {
    RecordSpec spec;
    spec.fullPath = fullPath;
    spec.size = size;
    spec.modified = modified;
    return makeRecord(spec);
}

FSSyncRecordPtr folderRecord(const std::string& fullPath) {
    RecordSpec spec;
    spec.fullPath = fullPath;
    spec.type = 0;
    return makeRecord(spec);
}

FSSyncRecordPtr deletedRecord(const std::string& fullPath, std::int32_t type) {
    RecordSpec spec;
    spec.fullPath = fullPath;
    spec.type = type;
    spec.deleted = true;
    return makeRecord(spec);
}

void setModified(const std::string& path, std::int64_t modified) {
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
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace TransferTest
