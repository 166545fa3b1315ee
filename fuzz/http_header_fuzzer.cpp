// Feeds a connection's bytes to the HTTP reader and the router behind it (header block, upgrade,
// frames), once in one record and once in records whose size the input chooses. The reader never
// waits for bytes: however they arrive, it keeps the same headers, writes the same bytes and ends
// the connection at the same point; header names are stored in lower case; nothing grows past
// the header limit.

#include "pub_http_handler_t.h"
#include "pub_http_request_handler_t.h"
#include "scripted_socket_handler.h"

#include "fuzz_check.h"

#include <string>
#include <vector>

namespace {

constexpr long max_header = 2048;

struct outcome_t {
    bool open = true;
    http_header_t headers;
    std::string written;
    std::vector<std::string> texts;
};

class recording_task_t : public task_ws_recv_text_t {
public:
    bool on_text(http_data_t* http, std::string& text) override
    {
        texts->push_back(text);
        send_text(http, text);
        return true;
    }
    std::vector<std::string>* texts = nullptr;
};

settings_t fuzz_settings()
{
    settings_t settings;
    std::string error;
    settings.set(setting_id::max_message, "1000", error);
    settings.set(setting_id::max_header, std::to_string(max_header), error);
    return settings;
}

struct rig_t {
    rig_t() : transport(&reader), reader(&transport, fuzz_settings()), router(&reader, nullptr, fuzz_settings())
    {
        stream.init(&transport);
        reader.add_handler(&router);
        router.add_task(3, &text_task);
    }
    pub_socket_stream_t stream;
    scripted_socket_handler_t transport;
    pub_http_server_handler_t reader;
    pub_http_request_handler_t router;
    recording_task_t text_task;
};

outcome_t run(const std::string& bytes, size_t record)
{
    rig_t rig;
    outcome_t outcome;
    rig.text_task.texts = &outcome.texts;
    scripted_connection_t conn;
    std::vector<std::string> records;
    for (size_t at = 0; at < bytes.size(); at += record)
        records.push_back(bytes.substr(at, record));
    outcome.open = deliver_records(rig.transport, rig.reader, conn, records);
    if (auto* http = static_cast<http_data_t*>(conn.data()->_http)) {
        outcome.headers = http->_headers;
        FUZZ_CHECK(http->_header_reader.size <= max_header);
        for (const auto& header : http->_headers)
            FUZZ_CHECK(header.first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
    }
    rig.reader.on_data_end(conn.sock(), conn.data());
    FUZZ_CHECK(conn.data()->_http == nullptr);
    outcome.written = rig.transport.written();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t record = 1 + data[0] % 64;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const outcome_t whole = run(bytes, bytes.size() + 1);
    const outcome_t pieces = run(bytes, record);
    FUZZ_CHECK(whole.open == pieces.open);
    FUZZ_CHECK(whole.headers == pieces.headers);
    FUZZ_CHECK(whole.written == pieces.written);
    FUZZ_CHECK(whole.texts == pieces.texts);
    return 0;
}
