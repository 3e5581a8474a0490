// Drives voice clients that nobody here wrote, for the interoperability test. One JSON
// command per line on standard input; one JSON event per line on standard output.
//   {"cmd":"connect","id":"a","port":N,"cert_file":"...","fingerprint":"hex","ticket":"..."}
//     (and "host":"::1" for another address than 127.0.0.1)
//   {"cmd":"audio","id":"a","data":"hex","target":0}
//   {"cmd":"mute","id":"a","on":true}
//   {"cmd":"disconnect","id":"a"}
// Events: connected {id, session, name}, rejected {id, type, reason}, failed {id, message},
// audio {id, source, data}, user_update {id, session, self_mute}, user_remove {id, session},
// disconnected {id}, sent {id}.
import { readFileSync } from 'node:fs';
import { X509Certificate } from 'node:crypto';
import { createInterface } from 'node:readline';
import { Client, AudioCodec, ConnectionRejectedError } from '@tf2pickup-org/mumble-client';

const clients = new Map();
const say = (event) => process.stdout.write(JSON.stringify(event) + '\n');

async function connect({ id, host, port, cert_file, fingerprint, ticket }) {
  const cert = new X509Certificate(readFileSync(cert_file));
  const pinned = fingerprint.toUpperCase().match(/../g).join(':');
  const client = new Client({
    host: host ?? '127.0.0.1',
    port,
    username: `peer-${id}`,
    password: ticket,
    ca: cert.toString(),
    // The certificate is trusted only by its pinned SHA-256, whatever name it carries.
    checkServerIdentity: (_host, peer) =>
      peer.fingerprint256 === pinned ? undefined : new Error(`fingerprint ${peer.fingerprint256}`),
  });
  clients.set(id, client);
  client.on('socketConnect', (socket) => {
    socket.fullAudioPacket.subscribe((packet) =>
      say({ event: 'audio', id, source: packet.source, data: packet.audioData.toString('hex') }),
    );
  });
  client.on('userRemove', (user) => say({ event: 'user_remove', id, session: user.session }));
  client.on('userUpdate', (user) => say({ event: 'user_update', id, session: user.session, self_mute: user.selfMute }));
  client.on('disconnect', () => say({ event: 'disconnected', id }));
  try {
    await client.connect();
    say({ event: 'connected', id, session: client.session, name: client.self?.name ?? '' });
  } catch (error) {
    if (error instanceof ConnectionRejectedError) {
      say({ event: 'rejected', id, type: error.reject.type ?? 0, reason: error.reject.reason ?? '' });
    } else {
      say({ event: 'failed', id, message: String(error?.message ?? error) });
    }
  }
}

async function run(command) {
  const client = clients.get(command.id);
  switch (command.cmd) {
    case 'connect':
      await connect(command);
      break;
    case 'audio':
      await client.socket.sendAudio({
        data: Buffer.from(command.data, 'hex'),
        codec: AudioCodec.Opus,
        target: command.target ?? 0,
      });
      say({ event: 'sent', id: command.id });
      break;
    case 'mute':
      await client.self.setSelfMute(command.on);
      break;
    case 'disconnect':
      client.disconnect();
      break;
    default:
      say({ event: 'failed', id: command.id, message: `unknown command ${command.cmd}` });
  }
}

const lines = createInterface({ input: process.stdin });
let chain = Promise.resolve();
lines.on('line', (line) => {
  if (!line.trim()) return;
  chain = chain.then(() => run(JSON.parse(line))).catch((error) => say({ event: 'failed', message: String(error) }));
});
lines.on('close', () => chain.then(() => process.exit(0)));
