// The client library as a page uses it, under node: lists the certificates of the tokens that
// accept the PIN and signs a text with the key of each certificate named by its serial number.
//   node --experimental-websocket client.mjs URL MODULE PIN TEXT SERIAL...
// Prints {"certificates": [{"serial", "der"}], "signatures": [{"serial", "signature", "der"}]}
// (DER and signatures in Base64). The service's certificate is trusted through NODE_EXTRA_CA_CERTS.
import { TokenBridge } from '../../web/tokenbridge.js';

const [url, module, pin, text, ...serials] = process.argv.slice(2);
const base64 = (bytes) => Buffer.from(bytes).toString('base64');

const client = await TokenBridge.connect({ url, timeoutMs: 60000 });
try {
  const listed = await client.listCertificates({ module, pin });
  const signatures = [];
  for (const serial of serials) {
    const { signature, certificate } = await client.sign({ module, certificateSerial: serial, pin,
                                                          data: new TextEncoder().encode(text) });
    signatures.push({ serial, signature: base64(signature), der: base64(certificate.der) });
  }
  console.log(JSON.stringify({
    certificates: listed.map((certificate) => ({ serial: certificate.serial, der: base64(certificate.der) })),
    signatures,
  }));
} finally {
  client.close();
}
