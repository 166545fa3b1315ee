"""Slot events on the fault-injecting module, whose tokens come and go when the test rewrites its
presence file: only subscribed connections hear of them, until they unsubscribe."""

import asyncio
import json

import pytest
import websockets

from conftest import client_tls_context

NO_MODULE = "/nonexistent/tokenbridge/libnone.so"
EVENT_TIMEOUT = 15  # seconds; the service looks about once a second
QUIET = 2.5  # seconds of silence that show nothing more is coming
CKR_FUNCTION_NOT_SUPPORTED = 0x54
CKR_CANT_LOCK = 0xA

# How the module reports changes: by C_WaitForSlotEvent without blocking, or not at all (the
# service then compares slot lists).
MODES = {"wait_for_slot_event": {}, "slot_list": {"TB_FAULT_RV_C_WaitForSlotEvent": str(CKR_FUNCTION_NOT_SUPPORTED)}}


def event(slot, present):
    return {"event": "slot", "slotID": slot, "tokenPresent": present}


class Connection:
    def __init__(self, ws):
        self.ws = ws

    async def request(self, method, **params):
        """Sends a request; returns its reply and the events that came before it."""
        await self.ws.send(json.dumps({"method": method, "params": params}))
        events = []
        while True:
            message = json.loads(await asyncio.wait_for(self.ws.recv(), EVENT_TIMEOUT))
            if "result" in message:
                return message, events
            events.append(message)

    async def next_message(self, timeout=EVENT_TIMEOUT):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def silent(self):
        try:
            message = await asyncio.wait_for(self.ws.recv(), QUIET)
        except asyncio.TimeoutError:
            return True
        pytest.fail(f"unexpected message {message}")


def connect(service):
    return websockets.connect(f"wss://127.0.0.1:{service.port}/", ssl=client_tls_context())


@pytest.fixture
def presence(tmp_path):
    path = tmp_path / "presence"
    path.write_text("11")
    return path


@pytest.mark.parametrize("mode", MODES)
def test_only_subscribed_connections_hear_of_tokens_coming_and_going(start_tokenbridge, fault_module, presence,
                                                                     mode):
    service = start_tokenbridge(module=NO_MODULE, env=dict(MODES[mode], TB_FAULT_PRESENCE=str(presence),
                                                           TB_FAULT_SLOT_COUNT="2"))

    async def scenario():
        async with connect(service) as a, connect(service) as b, connect(service) as c:
            subscriber, bystander, leaver = Connection(a), Connection(b), Connection(c)
            assert await subscriber.request("subscribeSlotEvents", path=str(fault_module)) == ({"result": 0}, [])
            # A second subscription on the same connection changes nothing.
            assert await subscriber.request("subscribeSlotEvents", path=str(fault_module)) == ({"result": 0}, [])
            assert (await leaver.request("subscribeSlotEvents", path=str(fault_module)))[0] == {"result": 0}
            await c.close()

            presence.write_text("10")
            assert await subscriber.next_message() == event(2, False)
            presence.write_text("11")
            assert await subscriber.next_message() == event(2, True)
            await subscriber.silent()

            reply, events = await bystander.request("C_GetSlotList", tokenPresent=1)
            assert reply == {"result": 0, "pSlotList": [1, 2]} and events == []
            await bystander.silent()

            reply, events = await subscriber.request("unsubscribeSlotEvents")
            assert reply == {"result": 0} and events == []
            presence.write_text("01")
            await subscriber.silent()
            reply, _ = await subscriber.request("C_GetSlotList", tokenPresent=1)
            assert reply == {"result": 0, "pSlotList": [2]}

    asyncio.run(scenario())
    assert "event : {\"event\":\"slot\",\"slotID\":2,\"tokenPresent\":false}" in service.output()


def test_subscription_failures(start_tokenbridge, tmp_path):
    service = start_tokenbridge(module=NO_MODULE)

    async def scenario():
        async with connect(service) as ws:
            page = Connection(ws)
            assert await page.request("subscribeSlotEvents", path="/no/such/module.so") == \
                ({"result": -1, "error": "module path not allowed!"}, [])
            assert (await page.request("subscribeSlotEvents"))[0]["result"] == -1
            # Unsubscribing without a subscription is harmless.
            assert await page.request("unsubscribeSlotEvents") == ({"result": 0}, [])

    asyncio.run(scenario())


# A module that cannot take calls from several threads (it answers CKR_CANT_LOCK) gets one at a
# time, the watcher's included.
def test_the_watcher_never_calls_a_one_caller_module_during_a_request(start_tokenbridge, fault_module, presence,
                                                                     tmp_path):
    trace = tmp_path / "trace"
    service = start_tokenbridge(module=NO_MODULE, env={
        "TB_FAULT_PRESENCE": str(presence), "TB_FAULT_SLOT_COUNT": "2", "TB_FAULT_TRACE": str(trace),
        "TB_FAULT_CALL_DELAY_MS": "20", "TB_FAULT_CANT_LOCK": "1", **MODES["slot_list"]})

    async def scenario():
        async with connect(service) as a, connect(service) as b:
            subscriber, requester = Connection(a), Connection(b)
            assert (await subscriber.request("subscribeSlotEvents", path=str(fault_module)))[0] == {"result": 0}
            # Requests keep coming while the watcher looks at each change.
            for present in ("10", "11"):
                presence.write_text(present)
                for _ in range(30):
                    reply, _ = await requester.request("C_GetSlotInfo", slotID=1)
                    assert reply["result"] == 0
                assert await subscriber.next_message() == event(2, present == "11")

    asyncio.run(scenario())
    calls = trace.read_text().splitlines()
    assert sum(1 for line in calls if line.startswith("C_GetSlotList")) >= 4  # the watcher did look
    assert [line for line in calls if line.startswith("overlap")] == []
    assert f"C_Initialize {CKR_CANT_LOCK}" in calls and "C_Initialize 0" in calls
