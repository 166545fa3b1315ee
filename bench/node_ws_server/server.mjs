// The mainstream anchor of the bench: a secure WebSocket JSON server written the usual way with
// Node's https and the ws package. It parses each text message as JSON and answers
// {"method":"C_GetInfo"} with a canned reply of the size of the service's.
//
//   node server.mjs PORT CERT KEY        (listens on 127.0.0.1:PORT until killed)

import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { WebSocketServer } from 'ws';

const [port, cert, key] = process.argv.slice(2);
if (!port || !cert || !key) {
  console.error('usage: node server.mjs PORT CERT KEY');
  process.exit(2);
}

const infoReply = JSON.stringify({
  result: 0,
  pInfo: {
    cryptokiVersion: { major: 2, minor: 40 },
    manufacturerID: 'SoftHSM',
    flags: 0,
    libraryDescription: 'Implementation of PKCS11',
    libraryVersion: { major: 2, minor: 6 },
  },
});
const unknownReply = JSON.stringify({ result: -1, error: 'unknown method' });

const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) });
const wss = new WebSocketServer({ server });
wss.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => {
    let request;
    try {
      request = JSON.parse(isBinary ? '' : data.toString());
    } catch {
      socket.send(JSON.stringify({ result: -1, error: 'request is not a json!' }));
      return;
    }
    socket.send(request.method === 'C_GetInfo' ? infoReply : unknownReply);
  });
});
server.listen(Number(port), '127.0.0.1');
