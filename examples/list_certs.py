#!/usr/bin/python3
"""List the certificates on a token through a running tokenbridge service.

    list_certs.py [PIN] [--module PATH] [--url wss://127.0.0.1:11223/]

Without a PIN the service asks for it in the desktop's own prompt. It trusts the local CA that
`tokenbridge cert` made, found in the data directory by the same rule ($TOKENBRIDGE_DATA_DIR, else
$XDG_DATA_HOME/tokenbridge, else ~/.local/share/tokenbridge), so it runs from any directory.
Needs Debian's python3-websockets.
"""
import argparse
import asyncio
import json
import os
import ssl
import sys
from pathlib import Path

import websockets


def data_dir():
    if os.environ.get("TOKENBRIDGE_DATA_DIR"):
        return Path(os.environ["TOKENBRIDGE_DATA_DIR"])
    if os.environ.get("XDG_DATA_HOME"):
        return Path(os.environ["XDG_DATA_HOME"]) / "tokenbridge"
    return Path.home() / ".local/share/tokenbridge"


def default_url():
    address = os.environ.get("TOKENBRIDGE_ADDRESS") or "127.0.0.1"
    port = os.environ.get("TOKENBRIDGE_PORT") or "11223"
    return f"wss://{address}:{port}/"


async def list_certificates(url, module, pin):
    ca_file = data_dir() / "tokenbridge-ca.crt"
    if not ca_file.is_file():
        sys.exit(f"no local CA at {ca_file}: run `tokenbridge cert` first")
    tls = ssl.create_default_context(cafile=str(ca_file))
    params = {"path": module}
    if pin is not None:
        params["password"] = pin
    async with websockets.connect(url, ssl=tls) as ws:
        await ws.send(json.dumps({"method": "ZEL_GetCertList", "params": params}))
        reply = json.loads(await ws.recv())
    if reply["result"] != 0:
        sys.exit(f"ZEL_GetCertList failed: result {reply['result']} {reply.get('error', '')}".rstrip())
    return reply["certList"]


def main():
    parser = argparse.ArgumentParser(description="List the certificates on a token.")
    parser.add_argument("pin", nargs="?", help="the token's user PIN (default: the desktop's prompt asks)")
    parser.add_argument("--module", default="/usr/lib/softhsm/libsofthsm2.so", help="PKCS#11 module file")
    parser.add_argument("--url", default=default_url(), help="the service (default %(default)s)")
    args = parser.parse_args()
    certificates = asyncio.run(list_certificates(args.url, args.module, args.pin))
    certificates = [cert for cert in certificates if cert.get("LIST")]
    if not certificates:
        print("no certificate found: the token holds none, or no token accepted the PIN")
    for cert in certificates:
        # LIST: the DER in Base64, then the subject's entries, then the CKA_SUBJECT summary.
        print(cert["CKA_LABEL"], ", ".join(cert["LIST"][1:-1]))


if __name__ == "__main__":
    main()
