#pragma once

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <vector>

namespace Quillo {

// One record of key to text: the account settings, or one element of an XML reply keyed by child
// element name. Shared: copies of a list share the maps.
typedef boost::shared_ptr<std::map<std::string, std::string>> KeyValueMap;
typedef std::vector<KeyValueMap> KeyValueList;

inline KeyValueMap newKeyValueMap() { return KeyValueMap(new std::map<std::string, std::string>()); }

// The value of a key, or the empty text; never adds the key.
inline std::string keyValue(const KeyValueMap& map, const std::string& key) {
    if (!map)
        return std::string();
    auto it = map->find(key);
    return it == map->end() ? std::string() : it->second;
}

} // namespace Quillo
