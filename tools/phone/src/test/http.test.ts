import assert from "node:assert/strict";
import { createServer, type Socket } from "node:net";
import { test } from "node:test";
import { send } from "../lib/http.js";

// A server on 127.0.0.1 that answers each request on a kept connection; the
// connections it takes are counted, and `closeOnSecond` makes it close its
// first connection, unanswered, when a second request arrives on it (the
// race of a server closing an idle connection as the client reuses it).
async function keptServer(closeOnSecond: boolean) {
  let connections = 0;
  const sockets: Socket[] = [];
  const server = createServer((socket) => {
    const index = connections++;
    sockets.push(socket);
    let requests = 0;
    let buffered = "";
    socket.on("data", (d) => {
      buffered += d.toString("latin1");
      while (buffered.includes("\r\n\r\n")) {
        buffered = buffered.slice(buffered.indexOf("\r\n\r\n") + 4);
        requests++;
        if (closeOnSecond && index === 0 && requests === 2) {
          socket.destroy();
          return;
        }
        socket.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok");
      }
    });
    socket.on("error", () => {});
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = (server.address() as { port: number }).port;
  return {
    url: `http://127.0.0.1:${port}/health`,
    connections: () => connections,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

test("requests one after another share one kept connection", async () => {
  const server = await keptServer(false);
  try {
    for (let i = 0; i < 3; i++) {
      const r = await send({ method: "GET", url: server.url });
      assert.ok(r.ok, r.ok ? "" : r.error);
      assert.equal(r.value.body.toString(), "ok");
    }
    assert.equal(server.connections(), 1);
  } finally {
    await server.close();
  }
});

test("a kept connection the server closes under the next request: that request goes again on a new one", async () => {
  const server = await keptServer(true);
  try {
    const first = await send({ method: "GET", url: server.url });
    assert.ok(first.ok, first.ok ? "" : first.error);
    const second = await send({ method: "POST", url: server.url, body: "{}" });
    assert.ok(second.ok, second.ok ? "" : second.error);
    assert.equal(second.value.status, 200);
    assert.equal(server.connections(), 2);
  } finally {
    await server.close();
  }
});
