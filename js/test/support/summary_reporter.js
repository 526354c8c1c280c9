// A reporter for node --test that ends the run with one plain line of totals,
// "halofix-npm: 41 passed, 0 failed, 2 skipped", after the per-test account.
export default async function* summary(source) {
  const totals = {};
  for await (const event of source) {
    if (event.type === 'test:diagnostic' && event.data.nesting === 0) {
      const match = /^(\w+) (\d+)$/.exec(event.data.message);
      if (match) totals[match[1]] = Number(match[2]);
    }
  }
  const skipped = (totals.skipped ?? 0) + (totals.todo ?? 0);
  const failed = (totals.fail ?? 0) + (totals.cancelled ?? 0);
  yield `halofix-npm: ${totals.pass ?? 0} passed, ${failed} failed, ${skipped} skipped\n`;
}
