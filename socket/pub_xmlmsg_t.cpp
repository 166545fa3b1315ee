#include "pub_xmlmsg_t.h"

#include "pub_log_t.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// Declarations, comments, processing instructions and the doctype survive a print and re-parse;
// white space between elements does not become text (printing indents anyway).
constexpr unsigned int parse_flags = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments |
                                     pugi::parse_pi | pugi::parse_doctype;

// pugixml adds a declaration of its own unless told not to; we print only what the document holds.
constexpr unsigned int indented = pugi::format_indent | pugi::format_no_declaration;
constexpr unsigned int one_line = pugi::format_raw | pugi::format_no_declaration;

pugi::xml_parse_result parse_ok()
{
    pugi::xml_parse_result result;
    result.status = pugi::status_ok;
    return result;
}

// The leading decimal integer of text as atoi reads it, held within int.
int leading_int(const std::string& text)
{
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// What the parser built from text is held even when it stopped early, as the parser leaves it.
json_tree_ptr parsed(char* text, bool& ok)
{
    json_t* root = nullptr;
    ok = json_parse_document(&root, text) == JSON_OK;
    return json_tree_ptr(root);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// pub_jsonmsg_t

pub_jsonmsg_t::pub_jsonmsg_t() = default;

pub_jsonmsg_t::~pub_jsonmsg_t() = default;

void pub_jsonmsg_t::clear()
{
    _json.reset();
}

bool pub_jsonmsg_t::reset(const char* buff)
{
    clear();
    const char* start = buff == nullptr ? nullptr : std::strchr(buff, '{');
    // The parser works on a writable copy of the text.
    std::vector<char> text(start == nullptr ? 1 : std::strlen(start) + 1, '\0');
    if (start != nullptr)
        std::memcpy(text.data(), start, text.size());
    bool ok = false;
    _json = parsed(text.data(), ok);
    if (ok)
        return true;
    g_log.write(log_t::L_DEBUG, "pub_jsonmsg_t::pub_jsonmsg_t error : parse json error !!!");
    return false;
}

bool pub_jsonmsg_t::copy_to(pub_jsonmsg_t& msg) const
{
    if (_json == nullptr)
        return false;
    char* text = nullptr;
    json_tree_to_string(_json.get(), &text);
    msg.clear();
    if (text != nullptr) {
        bool ok = false;
        msg._json = parsed(text, ok);
        std::free(text);
    }
    return true;
}

const char* pub_jsonmsg_t::get(std::string& str) const
{
    str.clear();
    if (_json == nullptr)
        return str.c_str();
    char* text = nullptr;
    if (json_tree_to_string(_json.get(), &text) == JSON_OK && text != nullptr)
        str = text;
    else
        g_log.write(log_t::L_DEBUG, "pub_jsonmsg_t::get error : json to string error!!!");
    std::free(text);
    return str.c_str();
}

bool pub_jsonmsg_t::valid() const
{
    return _json != nullptr;
}

// ---------------------------------------------------------------------------------------------
// pub_xmlmsg_t

pub_xmlmsg_t::pub_xmlmsg_t() : _result(parse_ok())
{
}

pub_xmlmsg_t::pub_xmlmsg_t(const char* text)
{
    if (!reset(text))
        g_log.write(log_t::L_ERROR, "pub_xmlmsg_t::pub_xmlmsg_t error : parse xml error :%s !", _result.description());
}

// A pugixml document carries no parse error of its own (the parse result is separate), so a copy
// is always a sound document.
pub_xmlmsg_t::pub_xmlmsg_t(const pugi::xml_document& doc) : _result(parse_ok())
{
    _doc.reset(doc);
}

bool pub_xmlmsg_t::valid() const
{
    if (_result)
        return true;
    g_log.write(log_t::L_ERROR, "pub_xmlmsg_t::valid error : parse xml error :%s !", _result.description());
    return false;
}

bool pub_xmlmsg_t::reset(const char* text)
{
    const char* source = text == nullptr ? "" : text;
    _result = _doc.load_buffer(source, std::strlen(source), parse_flags, pugi::encoding_utf8);
    return static_cast<bool>(_result);
}

pugi::xml_document& pub_xmlmsg_t::doc()
{
    return _doc;
}

const pugi::xml_document& pub_xmlmsg_t::doc() const
{
    return _doc;
}

const char* pub_xmlmsg_t::get(std::string& str) const
{
    str = print(indented);
    return str.c_str();
}

const char* pub_xmlmsg_t::getline(std::string& str) const
{
    str = print(one_line) + "\n";
    return str.c_str();
}

std::string pub_xmlmsg_t::print(unsigned int flags) const
{
    std::ostringstream out;
    _doc.save(out, "    ", flags, pugi::encoding_utf8);
    return out.str();
}

// The copy keeps the source's parse outcome: a copy of a document that failed to parse is no
// more valid than its source.
bool pub_xmlmsg_t::copy_to(pub_xmlmsg_t& msg) const
{
    if (&msg == this)
        return static_cast<bool>(_result);
    msg._doc.reset(_doc);
    msg._result = _result;
    return static_cast<bool>(_result);
}

bool pub_xmlmsg_t::copy_to(pugi::xml_document& doc) const
{
    if (&doc != &_doc)
        doc.reset(_doc);
    return static_cast<bool>(_result);
}

// pugixml reports an expression that does not compile by throwing; nothing is thrown past here.
bool pub_xmlmsg_t::evaluate(const std::string& xpath, pugi::xpath_query& query)
{
    if (!_doc.document_element())
        return false;
    try {
        query = pugi::xpath_query(xpath.c_str());
    } catch (const pugi::xpath_exception& e) {
        g_log.write(log_t::L_ERROR, "pub_xmlmsg_t::xpath error : %s : %s !", xpath.c_str(), e.what());
        return false;
    }
    return true;
}

bool pub_xmlmsg_t::xpath(const std::string& xpath, std::string& result)
{
    pugi::xpath_query query;
    if (!evaluate(xpath, query))
        return false;
    result = query.evaluate_string(pugi::xpath_node(_doc.document_element()));
    return true;
}

bool pub_xmlmsg_t::xpath(const std::string& xpath, pugi::xml_node& result)
{
    pugi::xpath_query query;
    if (!evaluate(xpath, query))
        return false;
    // An expression of another type than a node set selects nothing.
    result = pugi::xml_node();
    if (query.return_type() == pugi::xpath_type_node_set)
        result = query.evaluate_node(pugi::xpath_node(_doc.document_element())).node();
    return true;
}

bool pub_xmlmsg_t::xpath(const std::string& xpath, int& result)
{
    std::string text;
    if (!this->xpath(xpath, text) || text.empty())
        return false;
    result = leading_int(text);
    return true;
}
