"""The service reads a connection's TLS records in batches: what one read brings beyond the record
in hand waits in the connection's buffer, where no readiness event will announce it. Clients here
send their bytes so that they arrive together: the upgrade request in the same TCP write as the end
of the handshake (or right after it), and several requests in one TLS record or in several records
of one write. Each must be answered at once, never left waiting for the header limit."""

import json
import time

import pytest

from tls_flight import UPGRADE, FlightClient, frame

CONNECTIONS = 200
PROMPT = 2.0  # seconds: a generous bound per connection; a stall lasts the whole header limit
HEADER_LIMIT_MS = 10000
REQUESTS = [json.dumps({"method": "C_GetInfo"}), json.dumps({"method": "getServiceInfo"}),
            json.dumps({"method": "C_GetSlotList", "params": {"tokenPresent": 1}}),
            json.dumps({"method": "getServiceInfo"})]


def check_replies(replies):
    # In the order of the requests: module calls (on the workers) and at-once answers alike.
    assert "pInfo" in replies[0] and replies[0]["result"] == 0, replies[0]
    assert "version" in replies[1], replies[1]
    assert replies[2]["result"] == 0 and "pSlotList" in replies[2], replies[2]
    assert "version" in replies[3], replies[3]


# How a connection's first bytes leave after the client's handshake: its Finished, the upgrade
# request and the first request in one write; the upgrade right after the Finished, the requests
# once upgraded; every request in one TLS record; each in its own record, all in one write.
@pytest.mark.parametrize("flight", ["with_finished", "after_finished"])
@pytest.mark.parametrize("records", ["one_record", "one_write"])
def test_bytes_that_arrive_together_are_all_served_at_once(start_tokenbridge, fault_module, flight, records):
    service = start_tokenbridge(module=fault_module, env={"TOKENBRIDGE_TRACE": "0",
                                                         "TOKENBRIDGE_HEADER_TIMEOUT_MS": str(HEADER_LIMIT_MS)})
    load = frame(json.dumps({"method": "loadPKCS11", "params": {"path": str(fault_module)}}))
    batch = [frame(text) for text in REQUESTS]
    slowest = 0.0
    for _ in range(CONNECTIONS):
        started = time.monotonic()
        client = FlightClient(service.port, PROMPT)
        try:
            client.handshake()
            if flight == "after_finished":
                client.flush()
            client.seal(UPGRADE + load if flight == "with_finished" else UPGRADE)
            client.flush()
            if flight == "after_finished":
                client.upgraded()
                client.seal(load)
            if records == "one_record":
                client.seal(b"".join(batch))
            else:
                for request in batch:
                    client.seal(request)
            client.flush()
            if flight == "with_finished":
                client.upgraded()
            assert client.replies(1) == [{"result": 0}]
            check_replies(client.replies(len(batch)))
        finally:
            client.close()
        slowest = max(slowest, time.monotonic() - started)
    assert slowest < PROMPT
