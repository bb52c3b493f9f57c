// The QA administrator's job with a client generated from the instrument's API
// document (openapi-typescript types, openapi-fetch calls): open a session,
// log in, read a page of the audit trail, export it and verify the export's
// signature, log out. Every path, parameter, body and answer is the document's;
// the type check fails on anything the document does not say.
//   node walk.mjs <port> <user> <password>
import createClient from "openapi-fetch";
import nacl from "tweetnacl";
import blake from "blakejs";
import type { paths } from "./api.js";

const [port, user, password] = process.argv.slice(2);
const client = createClient<paths>({ baseUrl: `http://127.0.0.1:${port}` });

function fail(what: string, detail: unknown): never {
  console.error(`FAIL ${what}: ${typeof detail === "string" ? detail : JSON.stringify(detail)}`);
  process.exit(1);
}

// libsodium's sealed box: an ephemeral key pair, the nonce a BLAKE2b-192 of both public keys.
function seal(message: string, recipient: Uint8Array): string {
  const ephemeral = nacl.box.keyPair();
  const both = new Uint8Array(64);
  both.set(ephemeral.publicKey, 0);
  both.set(recipient, 32);
  const nonce = blake.blake2b(both, undefined, 24);
  const boxed = nacl.box(new TextEncoder().encode(message), nonce, recipient, ephemeral.secretKey);
  const sealed = new Uint8Array(32 + boxed.length);
  sealed.set(ephemeral.publicKey, 0);
  sealed.set(boxed, 32);
  return Buffer.from(sealed).toString("base64");
}

const opened = await client.POST("/api/user-manager/open-login-session-with-username", {
  body: { username: user },
});
if (!opened.data) fail("open a session", opened.error);
const token = opened.data.loginSessionId;
const publicKey = opened.data.public_key;
if (!token || !publicKey) fail("open a session", opened.data);
const auth = { headers: { Authorization: `Bearer ${token}` } };

const nonce = await client.GET("/api/user-manager/nonce", { ...auth });
if (!nonce.data?.data) fail("a nonce", nonce.error);
const login = await client.POST("/api/user-manager/login-with-password", {
  ...auth,
  body: { password: seal(nonce.data.data + password, Buffer.from(publicKey, "base64")) },
});
if (!login.data) fail("log in", login.error);
console.log(`logged in as ${login.data.uniqueUserName}`);

const page = await client.POST("/api/report/filter", {
  ...auth,
  body: {
    language: "en_US", fromTime: null, toTime: null, categories: null, firstName: null, lastName: null,
    uniqueUserName: null, userTypes: null, limit: 10, offset: 0,
  },
});
if (!page.data) fail("a page of the trail", page.error);
console.log(`a page of the trail: ${JSON.stringify(page.data).length} bytes`);

const exported = await client.POST("/api/report/export", {
  ...auth,
  body: { language: "en_US" },
  parseAs: "blob",
});
if (!exported.data) fail("the export", exported.error);
const archive: Blob = exported.data;
console.log(`the export: ${archive.size} bytes`);

const prepared = await client.POST("/api/archiver/prepare-check-signature", {
  body: { fileName: "korvan-report-export.zip" },
  parseAs: "text",
});
if (prepared.response.status !== 200) fail("prepare the check", prepared.error);
const checked = await client.POST("/api/archiver/check-signature", {
  body: archive,
  bodySerializer: (body) => body,
  headers: { "Content-Type": "application/octet-stream" },
});
if (checked.data?.result !== true) fail("the export's signature", checked.data ?? checked.error);
console.log("signature valid");

const logout = await client.POST("/api/user-manager/logout-session", { ...auth });
if (!logout.data) fail("log out", logout.error);
console.log("logged out");
