#ifndef JSON_H
#define JSON_H

// The system's JSON library: a tree of plain heap nodes, a growable text buffer,
// a compact writer, a resumable lexer and document parser, and the json_value
// members the request dispatcher works through.
//
// Ownership: a node owns its text and its children; the holder of the root owns
// the tree. Texts handed out by the library are released by the caller with free().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

// set_text works on a buffer of this size: a text longer than json_max_text is cut to it.
constexpr size_t json_text_buffer_size = 40960;
constexpr size_t json_max_text = json_text_buffer_size - 1;

// ---------------------------------------------------------------------------
// Result codes and kinds (values are part of the interface)

enum rstring_code : int {
    RS_MEMORY = 0,
    RS_OK = 1,
    RS_UNKNOWN = 2,
};

enum json_value_type : int {
    JSON_STRING = 0,
    JSON_NUMBER = 1,
    JSON_OBJECT = 2,
    JSON_ARRAY = 3,
    JSON_TRUE = 4,
    JSON_FALSE = 5,
    JSON_NULL = 6,
};

// Success is 1, not 0.
enum json_error : int {
    JSON_OK = 1,
    JSON_INCOMPLETE_DOCUMENT = 2,
    JSON_WAITING_FOR_EOF = 3,
    JSON_MALFORMED_DOCUMENT = 4,
    JSON_INCOMPATIBLE_TYPE = 5,
    JSON_MEMORY = 6,
    JSON_ILLEGAL_CHARACTER = 7,
    JSON_BAD_TREE_STRUCTURE = 8,
    JSON_MAXIMUM_LENGTH = 9,
    JSON_UNKNOWN_PROBLEM = 10,
};

enum LEX_VALUE : int {
    LEX_MORE = 0,
    LEX_INVALID_CHARACTER = 1,
    LEX_TRUE = 2,
    LEX_FALSE = 3,
    LEX_NULL = 4,
    LEX_BEGIN_OBJECT = 5,
    LEX_END_OBJECT = 6,
    LEX_BEGIN_ARRAY = 7,
    LEX_END_ARRAY = 8,
    LEX_NAME_SEPARATOR = 9,
    LEX_VALUE_SEPARATOR = 10,
    LEX_STRING = 11,
    LEX_NUMBER = 12,
    LEX_ERROR = 13,
    LEX_MEMORY = 14,
};

// ---------------------------------------------------------------------------
// Growable text. Read the fields, change them only through the rcs_* operations:
// `length` caches the text length so that appends do not rescan the text.

struct rcstring {
    char* text;     // owned, always NUL-terminated
    size_t max;     // capacity in characters; the buffer holds max + 1 bytes
    size_t length;  // characters before the terminator, never above max
};

// ---------------------------------------------------------------------------
// The node. Children of an object are its labels (JSON_STRING nodes named after
// the member), each holding the member's value as its only child. String and
// number texts are kept exactly as written in the JSON text (escapes undecoded: json_decode_string
// gives the bytes a string stands for).

struct json_value;
typedef json_value json_t;

// The quote rule of set_text, in place: every single quote becomes a double quote, except one
// that opens the text or follows a backslash. Whoever must read a text as set_text or set_json
// does (the trace's secret mask) calls this rule rather than a copy of it.
void json_convert_quotes(char* text);

// Whether a text is written in the single-quoted form: a single quote stands outside its
// double-quoted strings (where standard JSON cannot hold one). Read as the lexer reads strings.
bool json_single_quoted(const char* text);

struct json_value {
    json_value_type type;
    char* text;             // owned; string and number nodes only
    json_value* next;
    json_value* previous;
    json_value* parent;
    json_value* child;      // owned (with its siblings)
    json_value* child_end;

    json_value();
    json_value(const json_value& other) = default;  // shallow, like copy()
    // Parses `text` with the literal form of set_text; the result code is not kept.
    explicit json_value(const char* text);

    // Shallow: afterwards both nodes share text and children; release only one.
    json_value& copy(json_value* other);

    // Literal form: single quotes become double quotes (except one at the first
    // position or after a backslash), the text is cut after json_max_text characters and
    // parsed; no % sequence is interpreted. Does not release what the node held.
    json_error set_text(const char* text);

    // Standard JSON, its single quotes left as they stand inside its strings; a text in the single-quoted
    // form (json_single_quoted) is read as the literal form of set_text reads it. Cut like set_text.
    json_error set_json(const char* text);

    // Format form: the format's single quotes are converted as above, then the
    // arguments are filled in printf-style (inserted as they are) and the result
    // is parsed like the literal form.
    template <typename First, typename... Rest>
    json_error set_text(const char* format, First first, Rest... rest)
    {
        static_assert(std::conjunction_v<is_format_argument<First>, is_format_argument<Rest>...>,
                      "set_text formats take numbers, enums and pointers only");
        return set_text_format(format, first, rest...);
    }

    // The tree as compact JSON text; "" when it cannot be written.
    std::string format();
    // Releases text and children; the node itself stays (usually a local) and keeps its type.
    void free_all();

    // Shallow like copy(), but the type is not copied.
    json_value& operator=(const json_value& other);

    // Searches cover this object's own members only; a key matches every label
    // that begins with it ("id" finds "idx" when that comes first).
    json_value* find_first_label(const char* key);
    json_value* find_first_val(const char* key);

    // Readers never fail: missing labels and wrong types give "", 0, false or null.
    char* get_text();
    int get_int();
    char* get_val_str();
    int get_val_int();
    bool value_is_null();
    char* find_val_str(const char* key);
    void* find_val_void(const char* key);
    int find_val_int(const char* key);

private:
    template <typename T>
    struct is_format_argument
        : std::bool_constant<std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_enum_v<T> ||
                             std::is_null_pointer_v<T>> {};

    json_error set_text_format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    json_error parse_into_this(char* buffer);
};

// State of one parse by json_parse_fragment; start from json_jpi_init.
struct json_parsing_info {
    unsigned int state;      // parser state: 0 to 9, 99 once the document is complete
    unsigned int lex_state;  // lexer state: 0 to 24
    rcstring* lex_text;      // token being read, owned by the parse
    char* p;                 // read position in the current piece, null when used up
    int string_length_limit_reached;
    json_t* cursor;          // innermost open container, awaited label, or the finished root
};

extern "C" {

// Buffer operations
rcstring* rcs_create(size_t length);
void rcs_free(rcstring** rcs);
rstring_code rcs_resize(rcstring* rcs, size_t length);
rstring_code rcs_catcs(rcstring* pre, const char* pos, size_t length);
rstring_code rcs_catc(rcstring* pre, char c);
char* rcs_unwrap(rcstring* rcs);
size_t rcs_length(rcstring* rcs);

// Node operations
json_t* json_new_value(json_value_type type);
json_t* json_new_string(const char* text);
json_t* json_new_number(const char* text);
json_t* json_new_object(void);
json_t* json_new_array(void);
json_t* json_new_null(void);
json_t* json_new_true(void);
json_t* json_new_false(void);
json_error json_insert_child(json_t* parent, json_t* child);
json_error json_insert_pair_into_object(json_t* parent, const char* text_label, json_t* value);
// Releases the subtree (any depth, no recursion), unlinks the node and nulls *value.
void json_free_value(json_t** value);

// Writers and text utilities
json_error json_tree_to_string(json_t* root, char** text);
void json_strip_white_spaces(char* text);
char* json_format_string(char* text);
char* json_escape(char* text);
// Length (1 to 4) of the well-formed UTF-8 sequence that starts `size` bytes of text, or 0 when
// they do not start with one (a stray continuation byte, an overlong or surrogate form, a cut).
size_t json_utf8_sequence_length(const unsigned char* text, size_t size);

// Lexer and parser
LEX_VALUE lexer(char* buffer, char** p, unsigned int* state, rcstring** text);
void json_jpi_init(json_parsing_info* jpi);
json_error json_parse_fragment(json_parsing_info* info, char* buffer);
// *root must be null. On failure *root may receive the detached subtree at which
// the parse stopped (the caller releases it), or stay null if nothing was built.
json_error json_parse_document(json_t** root, char* text);
json_t* json_find_first_label(const json_t* object, const char* text_label);

}  // extern "C"

// What json_decode_string found wrong in a string's text.
enum class json_string_fault {
    none,
    bad_escape,      // a backslash not followed by one of the escapes of the JSON grammar
    lone_surrogate,  // a \uD800-\uDFFF escape that is not half of a high-then-low pair
};

// The text of a string node (escapes as written) decoded to the bytes it stands for: every escape
// of the JSON grammar, \uXXXX written as UTF-8 and a surrogate pair joined into the one character
// it encodes; other bytes are copied. \u0000 gives a NUL byte, which callers handing the text to C
// must refuse. On a fault `bytes` holds what came before it.
json_string_fault json_decode_string(const char* text, std::string& bytes);

// ---------------------------------------------------------------------------
// Owners: what a caller allocates through the library, released when the owner goes.

// A tree held by a node on the stack (or a member): what it holds is released with it.
struct json_scoped_value : json_value {
    json_scoped_value() = default;
    json_scoped_value(const json_scoped_value&) = delete;
    json_scoped_value& operator=(const json_scoped_value&) = delete;
    ~json_scoped_value() { free_all(); }
};

// A heap root from json_new_* or json_parse_document.
struct json_tree_free {
    void operator()(json_t* root) const { json_free_value(&root); }
};
using json_tree_ptr = std::unique_ptr<json_t, json_tree_free>;

// A buffer from rcs_create.
struct rcs_free_t {
    void operator()(rcstring* rcs) const { rcs_free(&rcs); }
};
using rcs_ptr = std::unique_ptr<rcstring, rcs_free_t>;

#endif
