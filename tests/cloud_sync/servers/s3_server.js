// A local S3 server for the tests: s3rver on 127.0.0.1 with one bucket, and
// in front of it a check of every AWS Signature Version 4 Authorization
// header (s3rver itself accepts any V4 signature), so a request signed with
// a wrong secret is refused with 403 SignatureDoesNotMatch.
//
// s3rver has no AbortMultipartUpload: a DELETE of "<key>?uploadId=<id>" is
// answered here, removing the upload's stored parts. Every request is
// logged to "<out folder>/requests.log" as "<METHOD> <path>?<query>"; while
// "<out folder>/refuse-part" holds a number, every upload of that part
// number is refused with 500 InternalError. While "<out folder>/refuse-put"
// exists every PUT of a whole object (not a folder, not a part) is refused
// the same way once its body is read; "refuse-complete" refuses the
// completion of every multipart upload and "refuse-abort" every abort.
//
// Usage: node s3_server.js <data folder> <out folder> <bucket>
// Writes the port it listens on to "<out folder>/port" once it is ready.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const S3rver = require('s3rver');

const [directory, out, bucket] = process.argv.slice(2);
const SECRETS = { S3RVER: 'S3RVER' };

const hmac = (key, text) => crypto.createHmac('sha256', key).update(text).digest();
const sha256hex = text => crypto.createHash('sha256').update(text).digest('hex');
const encode = text =>
  encodeURIComponent(text).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());

function canonicalQuery(raw) {
  if (!raw) return '';
  return raw
    .split('&')
    .filter(part => part.length > 0)
    .map(part => {
      const eq = part.indexOf('=');
      const name = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
      const value = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1).replace(/\+/g, '%20'));
      return [encode(name), encode(value)];
    })
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([n, v]) => `${n}=${v}`)
    .join('&');
}

// The reason a V4-signed request is refused, or null when its signature holds.
function checkSignature(req) {
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(
    auth,
  );
  if (!m) return 'malformed Authorization header';
  const [, accessKey, date, region, service, signedHeaders, signature] = m;
  const secret = SECRETS[accessKey];
  if (secret === undefined) return 'unknown access key';
  const amzDate = req.headers['x-amz-date'] || '';
  const payload = req.headers['x-amz-content-sha256'] || '';
  const [rawPath, rawQuery] = req.url.split(/\?(.*)/s);
  const headerLines = signedHeaders
    .split(';')
    .map(name => `${name}:${String(req.headers[name] ?? '').trim().replace(/\s+/g, ' ')}\n`)
    .join('');
  const canonical = [req.method, rawPath, canonicalQuery(rawQuery), headerLines, signedHeaders, payload].join('\n');
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256hex(canonical)].join('\n');
  let key = hmac('AWS4' + secret, date);
  for (const part of [region, service, 'aws4_request']) key = hmac(key, part);
  return hmac(key, toSign).toString('hex') === signature ? null : 'signature does not match';
}

async function main() {
  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    directory,
    configureBuckets: [{ name: bucket, configs: [] }],
  });
  server.middleware.unshift(async (ctx, next) => {
    fs.appendFileSync(path.join(out, 'requests.log'), `${ctx.method} ${ctx.url}\n`);
    await next();
  });
  server.middleware.splice(1, 0, async (ctx, next) => {
    if (ctx.headers.authorization && ctx.headers.authorization.startsWith('AWS4-HMAC-SHA256')) {
      const problem = checkSignature(ctx.req);
      if (problem) {
        console.error(`refused ${ctx.method} ${ctx.url}: ${problem}`);
        // As a storage service does, the body is read before the answer, so
        // the client hears the refusal after its last byte whatever the timing.
        if (!ctx.req.readableEnded)
          await new Promise((done) => {
            ctx.req.on('data', () => {});
            ctx.req.on('end', done);
            ctx.req.on('error', done);
          });
        ctx.status = 403;
        ctx.type = 'application/xml';
        ctx.body =
          '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SignatureDoesNotMatch</Code>' +
          `<Message>${problem}</Message></Error>`;
        return;
      }
    }
    await next();
  });
  server.middleware.splice(2, 0, async (ctx, next) => {
    const flag = (name) => fs.existsSync(path.join(out, name));
    const refuse = async () => {
      if (!ctx.req.readableEnded)
        await new Promise((done) => {
          ctx.req.on('data', () => {});
          ctx.req.on('end', done);
          ctx.req.on('error', done);
        });
      ctx.status = 500;
      ctx.type = 'application/xml';
      ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code></Error>';
    };
    if (ctx.method === 'PUT' && ctx.query.partNumber === undefined && !ctx.path.endsWith('/') && flag('refuse-put'))
      return refuse();
    if (ctx.method === 'POST' && ctx.query.uploadId !== undefined && flag('refuse-complete')) return refuse();
    if (ctx.method === 'DELETE' && ctx.query.uploadId !== undefined && flag('refuse-abort')) return refuse();
    const refused = path.join(out, 'refuse-part');
    if (ctx.method === 'PUT' && ctx.query.partNumber && fs.existsSync(refused) &&
        fs.readFileSync(refused, 'utf8').trim() === String(ctx.query.partNumber)) {
      ctx.status = 500;
      ctx.type = 'application/xml';
      ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code></Error>';
      return;
    }
    if (ctx.method === 'DELETE' && ctx.query.uploadId !== undefined) {
      const uploads = path.join(directory, ctx.path.split('/')[1] || '', '._S3rver_uploads');
      const upload = path.join(uploads, path.basename(String(ctx.query.uploadId)));
      if (!fs.existsSync(upload)) {
        ctx.status = 404;
        ctx.type = 'application/xml';
        ctx.body = '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>NoSuchUpload</Code></Error>';
        return;
      }
      fs.rmSync(upload, { recursive: true, force: true });
      ctx.status = 204;
      return;
    }
    await next();
  });
  const { port } = await server.run();
  fs.writeFileSync(path.join(out, 'port.tmp'), String(port));
  fs.renameSync(path.join(out, 'port.tmp'), path.join(out, 'port'));
}

main().catch(err => {
  console.error(err);
  process.exit(1);
});
