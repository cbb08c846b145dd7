// The desktop program on calls: a desktop with the rig's CA, the test PBX answering wss on 443 as
// sip.{domain} with a certificate of that CA, a browser for peer pages that trusts it, and the fake service
// handing out extension 1001; `launch` starts brevlo-e2e with sip.{domain} and the API pointed at them.
import { createHash, X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { copyFile } from "node:fs/promises";
import { startPbx } from "../e2e/pbx.mjs";
import { BREVLO_E2E, SERVICE_DOMAIN, launchBrevlo, startDesktop } from "./desktop-rig.mjs";
import { startFakeService } from "./desktop-rig-service.mjs";
import { startPhoneBrowser } from "./phone-pages.mjs";

export const SIP_HOST = `sip.${SERVICE_DOMAIN}`;

const spkiOf = (file) => createHash("sha256")
  .update(new X509Certificate(readFileSync(file)).publicKey.export({ type: "spki", format: "der" })).digest("base64");

/**
 * Fills `rig` with desk, pbx, phones and service as each starts (so a failing start still leaves what
 * started for the caller to close) and adds `launch()`.
 */
export async function startCallRig(rig) {
  rig.desk = await startDesktop({ ca: true, names: [SIP_HOST, `api.${SERVICE_DOMAIN}`], ips: ["127.0.0.2"] });
  rig.pbx = await startPbx({ address: "127.0.0.2", wssPort: 443 });
  await copyFile(rig.desk.server.cert, rig.pbx.certFile);
  await copyFile(rig.desk.server.key, rig.pbx.keyFile);
  await rig.pbx.restart();
  rig.pbx.chromiumArgs = [`--ignore-certificate-errors-spki-list=${spkiOf(rig.desk.server.cert)}`,
    "--allow-loopback-in-peer-connection"];
  rig.phones = await startPhoneBrowser(rig.pbx);
  rig.service = await startFakeService(rig.desk.server, {
    sipConfig: { pbxType: "ASTERISK_ARI", wsUrl: `wss://${SIP_HOST}/ws`, username: "1001",
      password: rig.pbx.password("1001"), sipDomain: "", extension: "1001" },
  });
  rig.launch = () => launchBrevlo(rig.desk, {
    binary: BREVLO_E2E,
    hosts: `127.0.0.1 localhost\n127.0.0.2 ${SIP_HOST}\n`,
    env: {
      BREVLO_TEST_ROOTS: rig.desk.ca.cert,
      BREVLO_TEST_CONNECT_TO: `api.${SERVICE_DOMAIN}:443:${rig.service.address}:${rig.service.port}`,
    },
  });
  return rig;
}
