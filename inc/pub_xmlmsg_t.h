#ifndef PUB_XMLMSG_T_H
#define PUB_XMLMSG_T_H

// Structured message bodies of the framework's HTTP layers: one JSON document (pub_jsonmsg_t, on
// the project's JSON library) or one XML document (pub_xmlmsg_t, on pugixml with its XPath 1.0).
// Neither is copied by value; content moves between wrappers with copy_to.

#include "json.h"

#include <pugixml.hpp>

#include <string>

class pub_jsonmsg_t {
public:
    pub_jsonmsg_t();
    virtual ~pub_jsonmsg_t();
    pub_jsonmsg_t(const pub_jsonmsg_t&) = delete;
    pub_jsonmsg_t& operator=(const pub_jsonmsg_t&) = delete;

    // Parses buff from its first "{" (leading text is skipped). On failure whatever the parser
    // built before it stopped stays held, so valid() may still be true.
    bool reset(const char* buff);
    // Releases the held tree.
    void clear();
    // False (and msg untouched) when nothing is held.
    bool copy_to(pub_jsonmsg_t& msg) const;
    // The document as compact JSON text; "" when nothing is held or it cannot be written.
    const char* get(std::string& str) const;
    bool valid() const;

    json_tree_ptr _json;  // null when no document is held
};

class pub_xmlmsg_t {
public:
    pub_xmlmsg_t();
    explicit pub_xmlmsg_t(const char* text);
    explicit pub_xmlmsg_t(const pugi::xml_document& doc);
    virtual ~pub_xmlmsg_t() = default;
    pub_xmlmsg_t(const pub_xmlmsg_t&) = delete;
    pub_xmlmsg_t& operator=(const pub_xmlmsg_t&) = delete;

    // False (with a log line) while the document holds the error of its last parse.
    bool valid() const;
    bool reset(const char* text);
    pugi::xml_document& doc();
    const pugi::xml_document& doc() const;
    // Indented with four spaces, one element per line.
    const char* get(std::string& str) const;
    // On one line, followed by a line feed.
    const char* getline(std::string& str) const;
    // The target receives this document (and, for a wrapper, its parse outcome); true when this
    // document holds no parse error.
    bool copy_to(pub_xmlmsg_t& msg) const;
    bool copy_to(pugi::xml_document& doc) const;

    // Each evaluates the expression with the root element as context node; false without a root
    // element or for an expression that does not compile.
    bool xpath(const std::string& xpath, std::string& result);
    // The first node the expression selects; the empty node when none does.
    bool xpath(const std::string& xpath, pugi::xml_node& result);
    // The leading decimal integer of the expression's string value (0 when it has none);
    // false when that value is empty.
    bool xpath(const std::string& xpath, int& result);

    pugi::xml_document _doc;
    pugi::xml_parse_result _result;  // outcome of the last parse; ok for a document never parsed

private:
    std::string print(unsigned int flags) const;
    bool evaluate(const std::string& xpath, pugi::xpath_query& query);
};

#endif
