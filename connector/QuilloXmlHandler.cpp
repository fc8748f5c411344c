/*
 * Turns an XML stream into a list of key-value records through SAX callbacks. parseRecords()
 * builds a handler for one record element name, feeds the stream to a Poco SAX parser and returns
 * the records collected. Each start of the record element opens a fresh map. Each child element
 * that ends inside a record stores its collected text under its local name, and each end of the
 * record element appends the map to the list. characters() gathers text into one buffer, which
 * every start element other than the record element empties.
 */
#include "connector/QuilloXmlHandler.h"

#include <Poco/Logger.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/SAX/XMLReader.h>

namespace Quillo {

QuilloXmlHandler::QuilloXmlHandler() : QuilloXmlHandler(std::string()) {}

QuilloXmlHandler::QuilloXmlHandler(const std::string& recordName)
    : m_locator(nullptr), m_recordName(recordName), m_inRecord(false) {}

QuilloXmlHandler::~QuilloXmlHandler() = default;

void QuilloXmlHandler::setRecordName(const std::string& recordName) {
    m_recordName = recordName;
}

KeyValueList QuilloXmlHandler::getRecords() const {
    return m_records;
}

void QuilloXmlHandler::dumpRecords() const {
    dumpRecords(m_records);
}

void QuilloXmlHandler::dumpRecords(const KeyValueList& records) {
    Poco::Logger& log = Poco::Logger::get("root");
    for (const KeyValueMap& record : records) {
        // A null entry is skipped rather than dereferenced.
        if (!record)
            continue;
        for (const auto& entry : *record)
            log.trace(entry.first + " : " + entry.second);
    }
}

KeyValueList QuilloXmlHandler::parseRecords(const std::string& recordName, std::istream& stream) {
    QuilloXmlHandler handler(recordName);
    Poco::XML::SAXParser parser;
    // With namespaces on, the parser passes the unprefixed local name, so the record name matches
    // the element whatever prefix the document gives it.
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, true);
    parser.setContentHandler(&handler);
    // The handler is also registered for lexical events, and its callbacks for them do nothing.
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    Poco::XML::InputSource source(stream);
    parser.parse(&source);
    return handler.getRecords();
}

void QuilloXmlHandler::setDocumentLocator(const Poco::XML::Locator* loc) {
    m_locator = loc;
}

void QuilloXmlHandler::startDocument() {
    // Clearing here lets one handler parse several documents and return only the records of the
    // last one.
    m_records.clear();
}

void QuilloXmlHandler::endDocument() {}

void QuilloXmlHandler::startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                    const Poco::XML::XMLString&, const Poco::XML::Attributes&) {
    // For <item><id>7</id></item> with record name item, this opens the map. The start of id then
    // empties the text, characters() collects 7, and the end of id stores id=7.
    if (localName == m_recordName) {
        m_current.reset(new std::map<std::string, std::string>());
        m_inRecord = true;
        return;
    }
    m_currentField = localName;
    m_text.clear();
}

void QuilloXmlHandler::endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString& localName,
                                  const Poco::XML::XMLString&) {
    if (localName == m_recordName) {
        m_inRecord = false;
        // A record nested in one of the same name leaves m_current on the inner map, so both
        // ends append that map; the outer record's earlier fields are lost, as callers expect.
        if (m_current)
            m_records.push_back(m_current);
        return;
    }
    // Child elements met outside any record are dropped.
    if (m_inRecord && m_current)
        (*m_current)[m_currentField] = m_text;
}

void QuilloXmlHandler::characters(const Poco::XML::XMLChar ch[], int start, int length) {
    // The parser may deliver one element's text in several pieces, and appending joins them.
    m_text.append(ch + start, static_cast<std::size_t>(length));
}

void QuilloXmlHandler::ignorableWhitespace(const Poco::XML::XMLChar[], int, int) {}
void QuilloXmlHandler::processingInstruction(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void QuilloXmlHandler::startPrefixMapping(const Poco::XML::XMLString&, const Poco::XML::XMLString&) {}
void QuilloXmlHandler::endPrefixMapping(const Poco::XML::XMLString&) {}
void QuilloXmlHandler::skippedEntity(const Poco::XML::XMLString&) {}
void QuilloXmlHandler::startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                                const Poco::XML::XMLString&) {}
void QuilloXmlHandler::endDTD() {}
void QuilloXmlHandler::startEntity(const Poco::XML::XMLString&) {}
void QuilloXmlHandler::endEntity(const Poco::XML::XMLString&) {}
void QuilloXmlHandler::startCDATA() {}
void QuilloXmlHandler::endCDATA() {}
void QuilloXmlHandler::comment(const Poco::XML::XMLChar[], int, int) {}

} // namespace Quillo
