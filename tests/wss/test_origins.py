"""Wire tests of the origin policy: which pages may connect, and how the user approves new ones."""

import asyncio
import json

import pytest
import websockets

from conftest import client_tls_context

GOOD, OTHER, EVIL = "https://good.example", "https://other.example:8443", "https://evil.example"
GET_INFO = {"method": "C_GetInfo"}
NOT_LOADED = {"result": -1, "error": "please call loadPKCS11 first!"}
NOT_OWN = {"result": -1, "error": "only the service's own page may manage origins!"}


def own(service):
    return f"https://127.0.0.1:{service.port}"


def outcome(service, origin):
    """How a page of `origin` fares: the reply to a request, ("status", code) when the handshake is
    refused, or ("closed", code, reason) when the service closes at once."""
    async def attempt():
        try:
            async with websockets.connect(f"wss://127.0.0.1:{service.port}/", ssl=client_tls_context(),
                                          origin=origin, open_timeout=30, close_timeout=5) as ws:
                await ws.send('{"method":"C_GetInfo"}')
                return await asyncio.wait_for(ws.recv(), 30)
        except websockets.InvalidStatusCode as refused:
            return ("status", refused.status_code)
        except websockets.ConnectionClosed as closed:
            return ("closed", closed.rcvd.code, closed.rcvd.reason)
    result = asyncio.run(attempt())
    return json.loads(result) if isinstance(result, str) else result


def manage(service, method, origin=None, page=None):
    params = {"origin": origin} if origin is not None else {}
    with service.connect(origin=page or own(service)) as connection:
        return connection.request({"method": method, "params": params})


def test_a_list_admits_only_its_origins(start_tokenbridge):
    service = start_tokenbridge(module="/nonexistent/libnone.so",
                                env={"TOKENBRIDGE_ALLOWED_ORIGINS": f"{GOOD}, {OTHER}"})
    cases = [
        (GOOD, NOT_LOADED),
        (OTHER, NOT_LOADED),
        (own(service), NOT_LOADED),
        (f"https://localhost:{service.port}", NOT_LOADED),
        (None, NOT_LOADED),  # no Origin: not a browser page
        (EVIL, ("status", 403)),
        ("https://good.example.evil.example", ("status", 403)),
        ("http://good.example", ("status", 403)),
        ("null", ("status", 403)),
    ]
    for origin, expected in cases:
        assert outcome(service, origin) == expected, origin
    # Listed pages cannot change anything.
    assert manage(service, "approveOrigin", EVIL, page=GOOD) == NOT_OWN
    assert manage(service, "approveOrigin", EVIL)["result"] == -1
    assert outcome(service, EVIL) == ("status", 403)


def test_ask_refuses_then_the_own_page_approves_then_the_page_is_served(start_tokenbridge, tmp_path):
    service = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_ALLOWED_ORIGINS": "ask"})
    refused = outcome(service, GOOD)
    assert refused[:2] == ("closed", 1008) and "approve" in refused[2]
    assert outcome(service, EVIL)[:2] == ("closed", 1008)
    assert manage(service, "listOrigins") == {"result": 0, "pending": [GOOD, EVIL], "approved": []}

    assert manage(service, "approveOrigin", GOOD) == {"result": 0}
    assert manage(service, "listOrigins") == {"result": 0, "pending": [EVIL], "approved": [GOOD]}
    assert outcome(service, GOOD) == NOT_LOADED

    # An approved page is served, but it can neither look at nor approve origins.
    for method in ("listOrigins", "approveOrigin"):
        assert manage(service, method, EVIL, page=GOOD) == NOT_OWN
    assert outcome(service, EVIL)[:2] == ("closed", 1008)
    assert (tmp_path / "approved-origins").read_text() == GOOD + "\n"

    # Approved origins outlive the service.
    service.stop()
    again = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_ALLOWED_ORIGINS": "ask"})
    assert outcome(again, GOOD) == NOT_LOADED
    assert manage(again, "removeOrigin", GOOD) == {"result": 0}
    assert outcome(again, GOOD)[:2] == ("closed", 1008)
    assert (tmp_path / "approved-origins").read_text() == ""


@pytest.mark.parametrize("origin", ["null", "", "https://a.example\nhttps://b.example", "https://a.example/path",
                                    "https://a.example extra", "*"])
def test_only_origins_can_be_approved(start_tokenbridge, origin):
    service = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_ALLOWED_ORIGINS": "ask"})
    assert manage(service, "approveOrigin", origin) == {"result": -1, "error": "not an origin!"}
    assert manage(service, "listOrigins")["approved"] == []


def test_plain_http_pages_of_other_hosts_neither_wait_nor_can_be_approved(start_tokenbridge):
    service = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_ALLOWED_ORIGINS": "ask"})
    for origin in ("http://bank.example", "http://localhost.evil.example"):
        assert outcome(service, origin) == ("status", 403), origin
        assert manage(service, "approveOrigin", origin) == {"result": -1, "error": (
            "only https:// origins, and http:// ones of localhost or 127.0.0.1, can be approved!")}
    assert outcome(service, "http://localhost:3000")[:2] == ("closed", 1008)
    assert manage(service, "listOrigins") == {"result": 0, "pending": ["http://localhost:3000"], "approved": []}


def test_a_flood_of_new_origins_cannot_push_out_one_that_waits(start_tokenbridge):
    service = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_ALLOWED_ORIGINS": "ask"})
    assert outcome(service, GOOD)[:2] == ("closed", 1008)
    flood = [f"https://x{i}.evil.example" for i in range(40)]
    outcomes = [outcome(service, origin)[:2] for origin in flood]
    assert outcomes == [("closed", 1008)] * 31 + [("status", 403)] * 9
    pending = manage(service, "listOrigins")["pending"]
    assert pending == [GOOD] + flood[:31]
    assert manage(service, "approveOrigin", GOOD) == {"result": 0}
    assert outcome(service, GOOD) == NOT_LOADED
    assert "the list of origins awaiting approval is full : https://x39.evil.example" in service.output()


def test_the_user_decides_by_default_and_one_setting_serves_every_page(start_tokenbridge):
    asking = start_tokenbridge(module="/nonexistent/libnone.so")
    assert outcome(asking, EVIL)[:2] == ("closed", 1008)
    assert manage(asking, "listOrigins") == {"result": 0, "pending": [EVIL], "approved": []}

    service = start_tokenbridge(module="/nonexistent/libnone.so", env={"TOKENBRIDGE_ALLOWED_ORIGINS": "*"})
    assert outcome(service, EVIL) == NOT_LOADED
    # The service's page shows no origin list then.
    for method in ("listOrigins", "approveOrigin"):
        assert manage(service, method, GOOD) == \
            {"result": -1, "error": "origins are approved only when TOKENBRIDGE_ALLOWED_ORIGINS is ask!"}
