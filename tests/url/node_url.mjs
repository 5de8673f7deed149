// Parses every input of a JSON array with Node's URL and prints the results as JSON: null
// where the parse fails, else the parts the differential check compares, with the offset of
// the path inside href.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  const { href, protocol, pathname, hostname } = url;
  let pathStart = protocol.length;  // an opaque path follows the scheme at once
  if (href.startsWith(protocol + '/')) {
    const bare = new URL(href);
    bare.search = '';
    bare.hash = '';
    pathStart = bare.href.length - pathname.length;
  }
  return { href, protocol, pathname, hostname, pathStart };
});
process.stdout.write(JSON.stringify(results));
