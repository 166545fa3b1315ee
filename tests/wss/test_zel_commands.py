"""Wire tests of the certificate commands "ZEL_GetCertList" and "ZEL_Sign"."""

import base64
import hashlib
import json
import os

import pytest

from conftest import SOFTHSM_MODULE, run

NO_STARTUP_MODULE = "/nonexistent/startup-module.so"
SIGNED = "签名成功！"


def make_token(directory, label=None, pin="123456", der=None):
    """A SoftHSM2 configuration in `directory`; with a label, one token holding the certificate `der`
    under that label, else no initialised token at all. Returns the configuration's path."""
    (directory / "tokens").mkdir(parents=True)
    conf = directory / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {directory}/tokens\nobjectstore.backend = file\n"
                    "log.level = ERROR\nslots.removable = false\n")
    if label is not None:
        env = dict(os.environ, SOFTHSM2_CONF=str(conf))
        run(["softhsm2-util", "--init-token", "--free", "--label", "zel", "--so-pin", "12345678", "--pin", pin], env)
        run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", "zel", "--login", "--pin", pin,
             "--write-object", der, "--type", "cert", "--label", label], env)
    return conf


def cert_list(pin, path=SOFTHSM_MODULE):
    return json.dumps({"method": "ZEL_GetCertList", "params": {"path": path, "password": pin}})


def sign(pin, sn, text="hello", path=SOFTHSM_MODULE):
    return json.dumps({"method": "ZEL_Sign", "params": {"orgText": text, "sn": sn, "password": pin, "path": path}},
                      ensure_ascii=False)


def listing_of(label, der_path):
    value = base64.b64encode(der_path.read_bytes()).decode()
    return ('{"result": 0 , "certList" : [{"CKA_LABEL":"' + label + '","LIST":["CKA_VALUE=' + value +
            '","CN=Name","O=Org","C=CN","CKA_SUBJECT=CN:Name,O:Org,C:CN"]}]}')


@pytest.fixture
def bridge(start_tokenbridge):
    """The service on the session token, with no module loaded at start-up."""
    return start_tokenbridge(module=NO_STARTUP_MODULE)


def test_cert_list_is_the_hand_built_text_and_keeps_its_first_module(bridge, softhsm):
    expected = listing_of("signer", softhsm.cert_der)
    replies = bridge.exchange([cert_list(softhsm.user_pin), cert_list(softhsm.user_pin)])
    assert replies == [expected, expected]


# Once a command has loaded a module, a command naming another one is told which is loaded (as
# "loadPKCS11" says it), where it used to be served by the held module: an empty list, or -3.
def test_a_command_naming_another_module_names_the_loaded_one(start_tokenbridge, softhsm, fault_module):
    held = os.path.realpath(fault_module)
    dirs = os.path.dirname(held) + ":" + os.path.dirname(os.path.realpath(SOFTHSM_MODULE))
    service = start_tokenbridge(module=NO_STARTUP_MODULE, env={"TOKENBRIDGE_MODULE_DIRS": dirs})
    replies = service.exchange([cert_list("1234", path=str(fault_module)), cert_list(softhsm.user_pin),
                                sign(softhsm.user_pin, softhsm.cert_serial),
                                cert_list(softhsm.user_pin, path="/no/such/module.so"), cert_list("1234", path=held)])
    loaded = {"result": -1, "error": f"another PKCS#11 module is loaded: {held}!"}
    assert [json.loads(reply) for reply in replies] == [
        {"result": 0, "certList": [{}]}, loaded, loaded, loaded, {"result": 0, "certList": [{}]}]


def test_cert_list_without_an_accepting_token_is_empty(start_tokenbridge, softhsm, tmp_path):
    empty = '{"result": 0 , "certList" : []}'
    wrong_pin = start_tokenbridge(module=NO_STARTUP_MODULE)
    assert wrong_pin.exchange([cert_list("654321")]) == [empty]

    no_token = start_tokenbridge(module=NO_STARTUP_MODULE,
                                 env={"SOFTHSM2_CONF": str(make_token(tmp_path / "none"))})
    replies = no_token.exchange([cert_list(softhsm.user_pin), sign(softhsm.user_pin, softhsm.cert_serial)])
    assert replies[0] == empty
    assert json.loads(replies[1])["result"] == -3


def test_awkward_label_round_trips_as_json(start_tokenbridge, softhsm, tmp_path):
    label = "it's \"q\" \\ end"
    conf = make_token(tmp_path / "awkward", label=label, der=softhsm.cert_der)
    service = start_tokenbridge(module=NO_STARTUP_MODULE, env={"SOFTHSM2_CONF": str(conf)})
    reply = json.loads(service.exchange([cert_list(softhsm.user_pin)])[0])
    assert list(reply) == ["result", "certList"]
    assert reply["result"] == 0
    assert [cert["CKA_LABEL"] for cert in reply["certList"]] == [label]
    assert reply["certList"][0]["LIST"][1:] == ["CN=Name", "O=Org", "C=CN", "CKA_SUBJECT=CN:Name,O:Org,C:CN"]


@pytest.mark.parametrize("sn, matches", [
    ("0FEDCBA987654321", True),
    ("0fedcba987654321", True),
    ("0FeDcBa987654321", True),
    ("FEDCBA987654321", False),  # the leading zero digit of the first byte must be given
    ("0F:ED:CB:A9:87:65:43:21", False),
    ("01", False),
    ("", False),
])
def test_sign_matches_the_serial_in_its_exact_hex_form(bridge, softhsm, sn, matches):
    assert softhsm.cert_serial == "0FEDCBA987654321"
    text = "签名 text"
    reply = bridge.exchange([sign(softhsm.user_pin, sn, text)])[0]
    if matches:
        digest = hashlib.md5(text.encode()).hexdigest()
        assert reply == '{"result":0,"error":"' + SIGNED + '","CKA_SIGN":"' + digest + '"}'
    else:
        assert reply == '{"result":-3,"error":"USB KEY插入错误，请更换USB KEY !"}'


def test_sign_with_a_rejected_pin_says_so(bridge, softhsm):
    reply = bridge.exchange([sign("654321", softhsm.cert_serial)])[0]
    assert reply == '{"result":-2,"error":"USB KEY密码输入错误 !"}'


# Paths are text parameters, decoded from their JSON escapes; quotes and backslashes in them stay
# inside the error text.
@pytest.mark.parametrize("path", ["/no/such/module.so", '/no/such/x","result":0,"y":"\\', "fault_module_nolist"])
def test_unloadable_module_answers_minus_one(start_tokenbridge, softhsm, path, request):
    if path == "fault_module_nolist":
        path = str(request.getfixturevalue(path))
    service = start_tokenbridge(module=NO_STARTUP_MODULE)
    listing, signing = service.exchange([cert_list(softhsm.user_pin, path=path),
                                         sign(softhsm.user_pin, softhsm.cert_serial, path=path)])
    assert json.loads(listing) == {"result": -1, "error": f"p11驱动({path})打开失败，请添加 p11驱动路径 !"}
    assert json.loads(signing) == {"result": -1, "error": "p11驱动打开失败，请添加 p11驱动路径 !"}


def test_pins_never_reach_standard_output(start_tokenbridge, softhsm, tmp_path):
    pin, wrong = "Zel-Pin-8642", "Zel-Wrong-9753"
    conf = make_token(tmp_path / "pin", label="signer", pin=pin, der=softhsm.cert_der)
    service = start_tokenbridge(module=NO_STARTUP_MODULE, env={"SOFTHSM2_CONF": str(conf)})
    replies = service.exchange([cert_list(pin), cert_list(wrong), sign(pin, softhsm.cert_serial),
                                sign(wrong, softhsm.cert_serial)])
    assert [json.loads(reply)["result"] for reply in replies] == [0, 0, 0, -2]
    output = service.output()
    assert "return : " + replies[0] in output
    assert pin not in output and wrong not in output


@pytest.mark.parametrize("first", ["ZEL_GetCertList", "ZEL_Sign"])
def test_module_initialised_at_start_up_serves_the_first_command(start_tokenbridge, softhsm, first):
    service = start_tokenbridge()  # loads and initialises the SoftHSM2 module at start-up
    command = cert_list(softhsm.user_pin) if first == "ZEL_GetCertList" else sign(softhsm.user_pin,
                                                                                 softhsm.cert_serial)
    answered, listing = service.exchange([command, cert_list(softhsm.user_pin)])
    assert json.loads(answered)["result"] == 0
    assert listing == listing_of("signer", softhsm.cert_der)