// Which meeting pages the hub's floating frame shows: https pages below the
// domain frames may come from, on the default port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const pip = require('../../../web/hub/meeting-pip.js');

test('meeting addresses the frame takes', () => {
  const domain = 'halvrin.example';
  const cases = [
    ['https://meet.acme.halvrin.example/room/42', 'https://meet.acme.halvrin.example/room/42'],
    ['https://MEET.halvrin.example:443/r?x=1#y', 'https://meet.halvrin.example/r?x=1#y'],
    ['https://meet.acme.halvrin.example:8443/room', null],
    ['http://meet.acme.halvrin.example/room', null],
    ['https://halvrin.example/room', null],
    ['https://meet.halvrin-id.example/room', null],
    ['https://evilhalvrin.example/room', null],
    ['https://meet.halvrin.example.evil.org/room', null],
    ['https://ana:pw@meet.halvrin.example/room', null],
    ['javascript:alert(1)', null],
    ['data:text/html,x', null],
    ['/room/42', null],
    ['https://meet.halvrin.example/' + 'x'.repeat(3000), null],
    [42, null],
  ];
  for (const [url, expected] of cases) assert.equal(pip.checkMeetingUrl(url, domain), expected, String(url));
  assert.equal(pip.checkMeetingUrl('https://meet.halvrin.example/', null), null);
});
