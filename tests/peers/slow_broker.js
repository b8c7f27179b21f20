// A broker that takes its time: every request is answered after DELAY_MS,
// concurrently, with the funds reply of the tests' driver.
//   node slow_broker.js PORT DELAY_MS
'use strict';
const http = require('http');

const port = Number(process.argv[2]);
const delay = Number(process.argv[3] || 200);
http.createServer((req, res) => {
  req.resume();
  setTimeout(() => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ available: '1000', used: '0', total: '1000' }));
  }, delay);
}).listen(port, '127.0.0.1', () => console.log(`listening on ${port}`));
