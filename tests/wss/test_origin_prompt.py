"""Wire tests of ask mode with the desktop's prompt (the scripted pinentry): a page from a new origin
waits on its open connection while the user is asked, and is served or closed by the answer."""

import asyncio
import json

import websockets

from conftest import client_tls_context
from test_origins import EVIL, GOOD, NOT_LOADED, OTHER, manage, outcome

GET_INFO = '{"method":"C_GetInfo"}'
QUESTION = "Allow {} to use your security tokens?"


def asking_service(start_tokenbridge, scripted_prompt, answers, **env):
    scripted_prompt.answers(answers)
    settings = {"TOKENBRIDGE_ALLOWED_ORIGINS": "ask", "TOKENBRIDGE_PROMPT": scripted_prompt.program}
    settings.update(env)
    return start_tokenbridge(module="/nonexistent/libnone.so", env=settings)


async def page_of(service, origin, requests=1):
    """A page of `origin` that sends its requests at once, before any answer: the replies, or
    ("closed", code, reason) with the replies that came before the close."""
    replies = []
    try:
        async with websockets.connect(f"wss://127.0.0.1:{service.port}/", ssl=client_tls_context(), origin=origin,
                                      open_timeout=30, close_timeout=5) as ws:
            for _ in range(requests):
                await ws.send(GET_INFO)
            for _ in range(requests):
                replies.append(json.loads(await asyncio.wait_for(ws.recv(), 30)))
            return replies
    except websockets.ConnectionClosed as closed:
        return ("closed", closed.rcvd.code, closed.rcvd.reason, replies)


def pages(service, origins):
    async def all_at_once():
        return await asyncio.gather(*(page_of(service, origin) for origin in origins))
    return asyncio.run(all_at_once())


def confirms(scripted_prompt):
    return scripted_prompt.shown("SETDESC")


def one_at_a_time(record):
    """Each run of the prompt program is one prompt: none may begin before the one before ended."""
    runs = [line["pid"] for line in record]
    changes = [pid for i, pid in enumerate(runs) if i == 0 or runs[i - 1] != pid]
    return len(changes) == len(set(changes))


def test_an_allowed_page_is_served_on_the_connection_it_opened(start_tokenbridge, scripted_prompt, tmp_path):
    service = asking_service(start_tokenbridge, scripted_prompt, ["wait 300", "allow"])
    # Its requests, sent while the user is asked, are answered once allowed, in order.
    assert pages(service, [GOOD]) == [[NOT_LOADED]]
    assert scripted_prompt.shown("SETTITLE") == ["tokenbridge"]
    assert confirms(scripted_prompt) == [QUESTION.format(GOOD)]
    assert (scripted_prompt.shown("SETOK"), scripted_prompt.shown("SETCANCEL")) == (["Allow"], ["Deny"])
    assert (tmp_path / "approved-origins").read_text() == GOOD + "\n"
    assert manage(service, "listOrigins") == {"result": 0, "pending": [], "approved": [GOOD]}
    # Kept: the next page of the origin is not asked about.
    assert outcome(service, GOOD) == NOT_LOADED
    assert len(confirms(scripted_prompt)) == 1


def test_a_page_that_floods_while_asked_about_is_read_no_further_then_served_in_order(start_tokenbridge,
                                                                                     scripted_prompt):
    service = asking_service(start_tokenbridge, scripted_prompt, ["wait 500", "allow"], TOKENBRIDGE_MAX_PENDING="2")
    results = asyncio.run(page_of(service, GOOD, requests=6))
    assert results == [NOT_LOADED] * 6


def test_a_denied_page_is_closed_unserved_and_not_asked_about_again(start_tokenbridge, scripted_prompt):
    service = asking_service(start_tokenbridge, scripted_prompt, ["wait 300", "deny", "allow"])
    assert pages(service, [EVIL]) == [("closed", 1008, "the user refused this site", [])]
    assert outcome(service, EVIL) == ("closed", 1008, "the user refused this site")
    assert len(confirms(scripted_prompt)) == 1
    assert manage(service, "listOrigins") == {"result": 0, "pending": [], "approved": []}
    assert "origin refused by the user : https://evil.example" in service.output()
    # The user may still change their mind on the service's own page.
    assert manage(service, "approveOrigin", EVIL) == {"result": 0}
    assert outcome(service, EVIL) == NOT_LOADED


def test_an_unanswered_prompt_closes_the_page_and_the_next_page_asks_again(start_tokenbridge, scripted_prompt):
    service = asking_service(start_tokenbridge, scripted_prompt, ["hang", "allow"],
                             TOKENBRIDGE_PROMPT_TIMEOUT_MS="3000")  # the program starts in time on a busy machine
    code, reason = pages(service, [GOOD])[0][1:3]
    assert code == 1008 and "the user refused this site" in reason
    assert outcome(service, GOOD) == NOT_LOADED
    assert len(confirms(scripted_prompt)) == 2


def test_three_origins_at_once_are_asked_one_after_another(start_tokenbridge, scripted_prompt):
    third = "https://third.example"
    service = asking_service(start_tokenbridge, scripted_prompt,
                             ["wait 200", "allow", "wait 200", "deny", "wait 200", "allow"])
    results = pages(service, [GOOD, OTHER, third])
    assert sorted(confirms(scripted_prompt)) == sorted(QUESTION.format(o) for o in (GOOD, OTHER, third))
    assert one_at_a_time(scripted_prompt.record())
    # The second prompt shown was denied, whichever origin it was.
    denied = confirms(scripted_prompt)[1].split(" ")[1]
    for origin, result in zip([GOOD, OTHER, third], results):
        assert result == (("closed", 1008, "the user refused this site", []) if origin == denied else [NOT_LOADED])


def test_pages_of_one_origin_share_one_prompt(start_tokenbridge, scripted_prompt):
    service = asking_service(start_tokenbridge, scripted_prompt, ["wait 300", "allow"])
    assert pages(service, [GOOD] * 3) == [[NOT_LOADED]] * 3
    assert confirms(scripted_prompt) == [QUESTION.format(GOOD)]


def test_a_page_that_leaves_while_asked_about_harms_nothing(start_tokenbridge, scripted_prompt):
    service = asking_service(start_tokenbridge, scripted_prompt, ["wait 800", "allow"])

    async def leave_early():
        async with websockets.connect(f"wss://127.0.0.1:{service.port}/", ssl=client_tls_context(), origin=GOOD,
                                      open_timeout=30) as ws:
            await ws.send(GET_INFO)
            for _ in range(100):
                if scripted_prompt.shown("CONFIRM"):
                    break
                await asyncio.sleep(0.05)
    asyncio.run(leave_early())
    # The answer arrives after the page has gone; the user's choice is kept all the same.
    for _ in range(100):
        if "origin allowed by the user" in service.output():
            break
        asyncio.run(asyncio.sleep(0.05))
    assert outcome(service, GOOD) == NOT_LOADED
    assert len(confirms(scripted_prompt)) == 1


def test_without_a_prompt_the_service_page_approves_as_before(start_tokenbridge):
    # "none", and a program that fails before it answers.
    for prompt, origin in (("none", GOOD), ("/bin/false", OTHER)):
        service = start_tokenbridge(module="/nonexistent/libnone.so",
                                    env={"TOKENBRIDGE_ALLOWED_ORIGINS": "ask", "TOKENBRIDGE_PROMPT": prompt})
        assert outcome(service, origin) == \
            ("closed", 1008, "origin not approved yet: approve it on the tokenbridge page"), prompt
        assert manage(service, "listOrigins")["pending"] == [origin]
        assert manage(service, "approveOrigin", origin) == {"result": 0}
        assert outcome(service, origin) == NOT_LOADED


def test_a_list_or_star_never_asks(start_tokenbridge, scripted_prompt):
    for setting, expected in ((GOOD, ("status", 403)), ("*", NOT_LOADED)):
        service = asking_service(start_tokenbridge, scripted_prompt, ["allow"],
                                 TOKENBRIDGE_ALLOWED_ORIGINS=setting)
        assert outcome(service, EVIL) == expected
    assert scripted_prompt.record() == []
