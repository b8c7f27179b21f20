// A loopback AWS that keeps a cloud creation running: HTTPS with the given
// pair; GetCallerIdentity answered at once (keys can be saved), the price
// reads refused at once (the estimate is shown), every other call held open
// without an answer until the client's own time limit.
//   node aws_stall.js <cert.pem> <key.pem> <port>
'use strict';
const https = require('https');
const fs = require('fs');

const IDENTITY = `<GetCallerIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <GetCallerIdentityResult><Arn>arn:aws:iam::123456789012:user/Stall</Arn>
  <UserId>AKIASTALL</UserId><Account>123456789012</Account></GetCallerIdentityResult>
</GetCallerIdentityResponse>`;
const REFUSED = `<Response><Errors><Error><Code>RequestLimitExceeded</Code>
  <Message>Request limit exceeded.</Message></Error></Errors></Response>`;

function serve(cert, key, port) {
  const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      if (body.includes('Action=GetCallerIdentity')) {
        res.writeHead(200, { 'Content-Type': 'text/xml' });
        res.end(IDENTITY);
      } else if (req.headers['x-amz-target']) {
        res.writeHead(400, { 'Content-Type': 'application/x-amz-json-1.1' });
        res.end(JSON.stringify({ __type: 'ThrottlingException', message: 'Rate exceeded' }));
      } else if (body.includes('Action=DescribeInstanceTypes')) {
        res.writeHead(400, { 'Content-Type': 'text/xml' });
        res.end(REFUSED);
      }
      // Anything else waits.
    });
  });
  // Held calls wait for the client, not for the server's own limits.
  server.requestTimeout = 0;
  server.headersTimeout = 0;
  server.timeout = 0;
  return server.listen(Number(port), '127.0.0.1');
}

if (require.main === module) serve(...process.argv.slice(2));
module.exports = { serve };
