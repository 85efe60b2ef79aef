// One bounded wait for conditions outside the page (the fake's log, a server's
// requests): polls until `fn` gives a truthy value and resolves to it, or fails
// with a clear message once `timeout` has passed. Conditions inside a page use
// Playwright's own page.waitForFunction, which is bounded as well.

export async function until(fn, { timeout = 10000, interval = 10, what = String(fn) } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() >= end) throw new Error(`gave up after ${timeout} ms waiting for: ${what}`);
    await new Promise(ok => setTimeout(ok, interval));
  }
}

/**
 * Resolves as `promise` does, or fails with a clear message once `timeout`
 * has passed: work that never ends fails the test instead of holding it.
 */
export function within(promise, what, { timeout = 120000 } = {}) {
  let timer;
  const limit = new Promise((_, fail) => { timer = setTimeout(() => fail(new Error(`${what} did not end within ${timeout} ms`)), timeout); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
