// A scripted plain-SIP answerer for the bridging rig: registers over UDP, answers every INVITE with 183 Session
// Progress carrying SDP (G.711 µ-law, no reliable provisional responses) and at once sends a 440 Hz tone to the
// offered address, the way a carrier plays ringback or an announcement before the answer. answer() sends the
// 200 OK with the same SDP; what it receives is totalled like a handset's. baresip 1.0 cannot do this: in its
// "early" answer mode it sends a 183 with SDP but no audio until it answers.
import { randomBytes } from "node:crypto";
import dgram from "node:dgram";

const CRLF = "\r\n";
const TONE_HZ = 440;
const TONE_AMPLITUDE = 8000;

/** G.711 µ-law encoding of one 16-bit sample. */
export function ulawEncode(sample) {
  const BIAS = 0x84;
  let s = Math.max(-32635, Math.min(32635, sample));
  const sign = s < 0 ? 0x80 : 0;
  if (s < 0) s = -s;
  s += BIAS;
  let exponent = 7;
  for (let mask = 0x4000; (s & mask) === 0 && exponent > 0; mask >>= 1) exponent--;
  const mantissa = (s >> (exponent + 3)) & 0x0f;
  return ~(sign | (exponent << 4) | mantissa) & 0xff;
}

/** G.711 µ-law decoding of one byte. */
export function ulawDecode(byte) {
  const b = ~byte & 0xff;
  const t = (((b & 0x0f) << 3) + 0x84) << ((b & 0x70) >> 4);
  return b & 0x80 ? 0x84 - t : t - 0x84;
}

function parse(text) {
  const [head, body = ""] = text.split(CRLF + CRLF);
  const [first, ...lines] = head.split(CRLF);
  const headers = [];
  for (const line of lines) {
    const i = line.indexOf(":");
    if (i > 0) headers.push([line.slice(0, i).trim().toLowerCase(), line.slice(i + 1).trim()]);
  }
  const all = (name, short) => headers.filter(([n]) => n === name || n === short).map(([, v]) => v);
  return { first, headers, body, all, one: (name, short) => all(name, short)[0] ?? "" };
}

/**
 * Starts the answerer as `user` against the rig's PBX; resolves once registered.
 * @param {{address: string, udpPort: number}} rig
 */
export async function startEarlyUas(rig, user) {
  const address = rig.address;
  const sip = dgram.createSocket("udp4");
  const rtp = dgram.createSocket("udp4");
  await new Promise((r) => sip.bind(0, address, r));
  await new Promise((r) => rtp.bind(0, address, r));
  const sipPort = sip.address().port;
  const rtpPort = rtp.address().port;
  const tag = randomBytes(6).toString("hex");
  const contact = `<sip:${user}@${address}:${sipPort}>`;
  const sdp = [
    "v=0", `o=- 1 1 IN IP4 ${address}`, "s=-", `c=IN IP4 ${address}`, "t=0 0",
    `m=audio ${rtpPort} RTP/AVP 0 101`, "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
    "a=fmtp:101 0-15", "a=ptime:20", "a=sendrecv", "",
  ].join(CRLF);

  let call = null; // { invite, source, remote: {address, port}, timer, answered }
  const received = { packets: 0, samples: 0, sumsq: 0 };
  const waiting = new Map(); // CSeq method -> resolve, for our own requests
  const log = [];

  rtp.on("message", (m) => {
    if (m.length < 12 || (m[1] & 0x7f) !== 0) return;
    const payload = m.subarray(12 + 4 * (m[0] & 0x0f));
    received.packets++;
    received.samples += payload.length;
    for (const b of payload) { const v = ulawDecode(b); received.sumsq += v * v; }
  });

  const send = (text, to) => sip.send(text, to.port, to.address);
  function respond(req, source, code, reason, { body = "", toTag = true } = {}) {
    const lines = [`SIP/2.0 ${code} ${reason}`];
    for (const v of req.all("via", "v")) lines.push(`Via: ${v}`);
    for (const v of req.all("record-route")) lines.push(`Record-Route: ${v}`);
    const to = req.one("to", "t");
    lines.push(`From: ${req.one("from", "f")}`, `To: ${toTag && !/;tag=/.test(to) ? `${to};tag=${tag}` : to}`,
      `Call-ID: ${req.one("call-id", "i")}`, `CSeq: ${req.one("cseq")}`, `Contact: ${contact}`);
    if (body) lines.push("Content-Type: application/sdp");
    lines.push(`Content-Length: ${Buffer.byteLength(body)}`, "", body);
    send(lines.join(CRLF), source);
  }

  function startTone(remote) {
    const ssrc = randomBytes(4).readUInt32BE(0);
    let seq = randomBytes(2).readUInt16BE(0);
    let ts = 0;
    let phase = 0;
    let sent = 0;
    const start = Date.now();
    const sendOne = () => {
      const packet = Buffer.alloc(12 + 160);
      packet[0] = 0x80;
      packet[1] = 0;
      packet.writeUInt16BE(seq, 2);
      packet.writeUInt32BE(ts >>> 0, 4);
      packet.writeUInt32BE(ssrc, 8);
      for (let i = 0; i < 160; i++) {
        packet[12 + i] = ulawEncode(Math.round(TONE_AMPLITUDE * Math.sin(phase)));
        phase += (2 * Math.PI * TONE_HZ) / 8000;
      }
      seq = (seq + 1) & 0xffff;
      ts += 160;
      sent++;
      rtp.send(packet, remote.port, remote.address);
    };
    // One packet per 20 ms of real time: a late timer (a busy machine) sends the ones that are due at once.
    return setInterval(() => {
      const due = Math.floor((Date.now() - start) / 20) + 1;
      for (let n = 0; sent < due && n < 10; n++) sendOne();
      if (sent < due) { // more than 200 ms late: skip those, as a sender whose clock runs on would
        ts += 160 * (due - sent);
        phase += ((2 * Math.PI * TONE_HZ) / 8000) * 160 * (due - sent);
        sent = due;
      }
    }, 20);
  }

  function endCall() {
    if (call) clearInterval(call.timer);
    call = null;
  }

  sip.on("message", (data, rinfo) => {
    const msg = parse(data.toString());
    const source = { address: rinfo.address, port: rinfo.port };
    if (msg.first.startsWith("SIP/2.0 ")) {
      const method = msg.one("cseq").split(/\s+/)[1];
      const code = Number(msg.first.split(" ")[1]);
      if (code >= 200) waiting.get(method)?.(code);
      return;
    }
    const method = msg.first.split(" ")[0];
    log.push(method);
    if (method === "INVITE" && !/;tag=/.test(msg.one("to", "t"))) {
      if (call) { respond(msg, source, 486, "Busy Here"); return; }
      const media = msg.body.match(/^m=audio (\d+) /m);
      const conn = msg.body.match(/^c=IN IP4 (\S+)/m);
      if (!media || !conn) { respond(msg, source, 488, "Not Acceptable Here"); return; }
      const remote = { address: conn[1], port: Number(media[1]) };
      respond(msg, source, 100, "Trying", { toTag: false });
      respond(msg, source, 183, "Session Progress", { body: sdp });
      call = { invite: msg, source, remote, timer: startTone(remote), answered: false };
    } else if (method === "ACK") {
      // The 200 OK's ACK, or the one for a refusal.
    } else if (method === "BYE") {
      respond(msg, source, 200, "OK");
      endCall();
    } else if (method === "CANCEL") {
      respond(msg, source, 200, "OK");
      if (call && !call.answered) respond(call.invite, call.source, 487, "Request Terminated");
      endCall();
    } else {
      respond(msg, source, 200, "OK");
    }
  });

  async function register() {
    const done = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${user}: REGISTER not answered`)), 5000);
      waiting.set("REGISTER", (code) => { clearTimeout(timer); resolve(code); });
    });
    send([
      `REGISTER sip:${address}:${rig.udpPort} SIP/2.0`,
      `Via: SIP/2.0/UDP ${address}:${sipPort};branch=z9hG4bK${randomBytes(6).toString("hex")};rport`,
      "Max-Forwards: 70", `From: <sip:${user}@${address}>;tag=${tag}`, `To: <sip:${user}@${address}>`,
      `Call-ID: ${randomBytes(8).toString("hex")}`, "CSeq: 1 REGISTER", `Contact: ${contact}`, "Expires: 600",
      "Content-Length: 0", "", "",
    ].join(CRLF), { address, port: rig.udpPort });
    const code = await done;
    if (code !== 200) throw new Error(`${user}: REGISTER answered ${code}`);
  }
  try {
    await register();
  } catch (error) {
    sip.close();
    rtp.close();
    throw error;
  }

  return {
    user, sipPort, rtpPort, log,
    /** Whether an INVITE is ringing or answered here. */
    get inCall() { return call !== null; },
    /** Sends the 200 OK (same SDP as the 183); the tone goes on. */
    answer() {
      if (!call || call.answered) throw new Error(`${user}: no call to answer`);
      call.answered = true;
      respond(call.invite, call.source, 200, "OK", { body: sdp });
    },
    /** A point to measure received audio from. */
    mark: () => ({ ...received }),
    /** Received µ-law audio since `mark`: {packets, seconds, rms}. */
    since(mark) {
      const samples = received.samples - mark.samples;
      return { packets: received.packets - mark.packets, seconds: Number((samples / 8000).toFixed(2)),
        rms: samples ? Math.round(Math.sqrt((received.sumsq - mark.sumsq) / samples)) : 0 };
    },
    /** The shape of a handset's measure (see bridge-rig.mjs audioWindow); it records nothing. */
    heardMark: async () => ({ ...received }),
    async heardSince(m) { return { received: this.since(m), recorded: null }; },
    close() {
      endCall();
      sip.close();
      rtp.close();
    },
  };
}
