#pragma once

#include "connector/KeyValue.h"

#include <Poco/SAX/ContentHandler.h>
#include <Poco/SAX/LexicalHandler.h>

#include <istream>
#include <string>

namespace Poco {
namespace XML {
class Locator;
}
} // namespace Poco

namespace Quillo {

// SAX handler that turns every occurrence of one named element (the record element) into a
// record keyed by the local names of its child elements. Server replies and the update file are
// all read this way; callers then test the number of records and read keys.
class QuilloXmlHandler : public Poco::XML::ContentHandler, public Poco::XML::LexicalHandler {
public:
    QuilloXmlHandler();
    explicit QuilloXmlHandler(const std::string& recordName);
    ~QuilloXmlHandler() override;

    void setRecordName(const std::string& recordName);

    // The maps are shared with the handler, not copied.
    KeyValueList getRecords() const;

    // One trace line "key : value" per key of every record, through the logger "root".
    void dumpRecords() const;
    static void dumpRecords(const KeyValueList& records);

    // Parses the whole stream; a body that is not well-formed XML raises the parser's exception.
    static KeyValueList parseRecords(const std::string& recordName, std::istream& stream);

    // ContentHandler
    void setDocumentLocator(const Poco::XML::Locator* loc) override;
    void startDocument() override;
    void endDocument() override;
    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString& qname, const Poco::XML::Attributes& attributes) override;
    void endElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                    const Poco::XML::XMLString& qname) override;
    void characters(const Poco::XML::XMLChar ch[], int start, int length) override;
    void ignorableWhitespace(const Poco::XML::XMLChar ch[], int start, int length) override;
    void processingInstruction(const Poco::XML::XMLString& target, const Poco::XML::XMLString& data) override;
    void startPrefixMapping(const Poco::XML::XMLString& prefix, const Poco::XML::XMLString& uri) override;
    void endPrefixMapping(const Poco::XML::XMLString& prefix) override;
    void skippedEntity(const Poco::XML::XMLString& name) override;

    // LexicalHandler
    void startDTD(const Poco::XML::XMLString& name, const Poco::XML::XMLString& publicId,
                  const Poco::XML::XMLString& systemId) override;
    void endDTD() override;
    void startEntity(const Poco::XML::XMLString& name) override;
    void endEntity(const Poco::XML::XMLString& name) override;
    void startCDATA() override;
    void endCDATA() override;
    void comment(const Poco::XML::XMLChar ch[], int start, int length) override;

private:
    const Poco::XML::Locator* m_locator;
    std::string m_recordName;
    KeyValueList m_records;
    KeyValueMap m_current;
    bool m_inRecord;
    std::string m_currentField;
    std::string m_text;
};

} // namespace Quillo
