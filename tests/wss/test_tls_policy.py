"""Wire tests of the TLS policy: TLS 1.2 or later, and on 1.2 only forward-secret AEAD suites."""

import socket
import ssl

import pytest

from conftest import run


def handshake(port, minimum, maximum, ciphers=None):
    """The negotiated (protocol, cipher) of a handshake with the given client limits."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.minimum_version, context.maximum_version = minimum, maximum
    if ciphers:
        context.set_ciphers(ciphers)
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.version(), tls.cipher()[0]


@pytest.fixture
def rsa_service(start_tokenbridge, tmp_path):
    """The service with an RSA certificate, with which RSA key exchange would be possible."""
    cert, key = tmp_path / "rsa.crt", tmp_path / "rsa.key"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout", key,
         "-out", cert, "-subj", "/CN=localhost"])
    return start_tokenbridge(env={"TOKENBRIDGE_CERT": str(cert), "TOKENBRIDGE_KEY": str(key)})


@pytest.mark.parametrize("ciphers", ["AES128-SHA", "AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA",
                                     "DHE-RSA-AES128-GCM-SHA256"])
def test_a_client_offering_only_weak_suites_is_refused(rsa_service, ciphers):
    tls12 = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)
    with pytest.raises(ssl.SSLError, match="HANDSHAKE_FAILURE|NO_SHARED_CIPHER"):
        handshake(rsa_service.port, *tls12, ciphers)


def test_old_protocols_and_weak_suites_are_refused_with_an_ec_certificate(tokenbridge):
    tls12 = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)
    with pytest.raises(ssl.SSLError, match="HANDSHAKE_FAILURE|NO_SHARED_CIPHER"):
        handshake(tokenbridge.port, *tls12, "ECDHE-ECDSA-AES128-SHA")
    # An old protocol is refused by the server, not by this client's own settings.
    with pytest.raises(ssl.SSLError, match="PROTOCOL_VERSION|UNSUPPORTED_PROTOCOL"):
        handshake(tokenbridge.port, ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1, "ALL:@SECLEVEL=0")


def test_modern_clients_are_served(tokenbridge, rsa_service):
    assert handshake(rsa_service.port, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2) == \
        ("TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384")
    assert handshake(tokenbridge.port, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2) == \
        ("TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384")
    version, _ = handshake(tokenbridge.port, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.MAXIMUM_SUPPORTED)
    assert version == "TLSv1.3"
