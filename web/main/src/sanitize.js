// A received message's HTML, made safe to show: DOMPurify removes scripts,
// event handlers, forms, frames, meta refreshes and <base>; our hooks take
// every link's address off the element (the page opens it through the shell
// after a click), keep remote images and style loads out until the person
// allows them for this message, and mark cid: images for the page to fill
// from the message's own parts. The result goes into a frame that is
// sandboxed (no scripts, forms, pop-ups or navigation) and carries its own
// content-security policy, so a load the sanitiser missed is refused too.
import DOMPurify from 'dompurify';

const purifier = DOMPurify(window);

const FORBID_TAGS = ['script', 'noscript', 'form', 'input', 'button', 'select', 'option', 'optgroup', 'textarea',
  'datalist', 'meta', 'base', 'link', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'param',
  'template', 'dialog', 'portal', 'video', 'audio', 'source', 'track', 'use', 'image', 'feimage', 'foreignobject',
  'animate', 'set', 'style', 'title'];
const FORBID_ATTR = ['srcset', 'action', 'formaction', 'ping', 'poster', 'xlink:href', 'target', 'autofocus',
  'contenteditable', 'referrerpolicy', 'loading', 'usemap'];

const REMOTE = /^\s*(?:https?:)?\/\//i;
const DATA_IMAGE = /^\s*data:image\/(?:png|gif|jpe?g|webp|bmp);/i;
const LINK = /^\s*(?:https?:|mailto:)/i;

let current = { allowRemote: false, blocked: 0, links: [] };

// A style sheet's or style attribute's text: no @import ever; url()
// references to remote addresses only when allowed, data images always.
export function cleanCss(text, allowRemote) {
  let blocked = 0;
  let out = String(text)
    .replace(/@import[^;]*(;|$)/gi, () => {
      blocked += 1;
      return '';
    })
    .replace(/url\(\s*(['"]?)([^'")]*)\1\s*\)/gi, (m, q, u) => {
      if (DATA_IMAGE.test(u)) return m;
      if (allowRemote && REMOTE.test(u)) return m;
      blocked += 1;
      return 'none';
    })
    .replace(/expression\s*\(|-moz-binding|behavior\s*:/gi, () => {
      blocked += 1;
      return 'x';
    });
  // A url( the pattern above cannot read (escapes, comments) goes whole.
  if (/url\s*\(|\\/i.test(out.replace(/url\(\s*(['"]?)data:image\/[^'")]*\1\s*\)/gi, '')
    .replace(allowRemote ? /url\(\s*(['"]?)(?:https?:)?\/\/[^'")]*\1\s*\)/gi : /$^/, ''))) {
    out = out.replace(/url\s*\(/gi, 'x(').replace(/\\/g, '');
    blocked += 1;
  }
  return { css: out, blocked };
}

purifier.addHook('afterSanitizeAttributes', (node) => {
  if (node.nodeType !== 1) return;
  const tag = node.nodeName.toLowerCase();
  if (node.hasAttribute('href')) {
    const href = node.getAttribute('href');
    node.removeAttribute('href');
    if ((tag === 'a' || tag === 'area') && LINK.test(href)) {
      // No script runs in the frame, so the page learns of a click by the
      // frame's navigation: to about:blank with the link's number, which
      // the page turns back into the address and opens outside.
      current.links.push(href.trim());
      node.setAttribute('href', 'about:blank#halvrin-link-' + (current.links.length - 1));
      node.setAttribute('data-halvrin-href', href.trim());
      node.setAttribute('title', href.trim());
    }
  }
  if (node.hasAttribute('src')) {
    const src = node.getAttribute('src').trim();
    if (/^cid:/i.test(src)) {
      node.removeAttribute('src');
      node.setAttribute('data-halvrin-cid', src.slice(4));
    } else if (REMOTE.test(src)) {
      if (!current.allowRemote) {
        node.removeAttribute('src');
        node.setAttribute('data-halvrin-remote', '');
        current.blocked += 1;
      }
    } else if (!DATA_IMAGE.test(src)) {
      node.removeAttribute('src');
    }
  }
  if (node.hasAttribute('background')) {
    const bg = node.getAttribute('background');
    if (!(current.allowRemote && REMOTE.test(bg)) && !DATA_IMAGE.test(bg)) {
      node.removeAttribute('background');
      if (REMOTE.test(bg)) current.blocked += 1;
    }
  }
  if (node.hasAttribute('style')) {
    const r = cleanCss(node.getAttribute('style'), current.allowRemote);
    current.blocked += r.blocked;
    node.setAttribute('style', r.css);
  }
});

const CONFIG = {
  IN_PLACE: true,
  FORBID_TAGS,
  FORBID_ATTR,
  ALLOW_DATA_ATTR: false,
  ALLOW_UNKNOWN_PROTOCOLS: false,
  ALLOWED_URI_REGEXP: /^(?:(?:https?|mailto|cid):|data:image\/(?:png|gif|jpe?g|webp|bmp);)/i,
};

// The configuration is read once, not again for every slice a message is
// cleaned in.
let configured = false;
export function readyCleaner() {
  if (configured) return;
  purifier.setConfig(CONFIG);
  configured = true;
}

// The frame's own policy: nothing but inline styles and the images the page
// puts in (data: and blob: URLs), remote images only once allowed.
export function framePolicy(allowRemote) {
  return "default-src 'none'; style-src 'unsafe-inline'; font-src data:; " +
    `img-src data: blob:${allowRemote ? ' https: http:' : ''}; form-action 'none'; base-uri 'none'`;
}

const FRAME_STYLE = `html{color-scheme:light}body{margin:0;padding:20px 24px;font:14px/1.55 Inter,system-ui,sans-serif;
color:#1f2328;word-wrap:break-word;overflow-wrap:anywhere}img{max-width:100%;height:auto}
a[href]{color:#2457c5;text-decoration:underline;cursor:pointer}
[data-halvrin-remote]{display:inline-block;min-width:16px;min-height:16px;background:#eef0f4;outline:1px dashed #c5cad3}
blockquote{margin:0 0 0 .8em;padding-left:.8em;border-left:3px solid #d0d5dd;color:#555}
pre{white-space:pre-wrap}table{max-width:100%}`;

// The skeleton the frame starts from (srcdoc); the content goes in after,
// its style sheets into the second style element. The mark on the root says
// the frame still shows this skeleton under this policy.
export function frameSkeleton(allowRemote) {
  return `<!doctype html><html data-halvrin-frame="${allowRemote ? 'remote' : 'blocked'}"><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${framePolicy(allowRemote)}">` +
    `<style>${FRAME_STYLE}</style><style id="halvrin-mail-style"></style></head><body></body></html>`;
}

const WRITE_CHARS = 16 * 1024; // of the markup given to the parser at a time

// Prepares `html` for the frame. The markup is parsed bit by bit in an inert
// document (no browsing context: nothing loads, nothing runs there) and its
// body handed out by `next(limit)`: about `limit` elements at a time, each
// parsed and cleaned once, just before it goes, so a long message paints its
// beginning while the rest is still on its way. `css` holds its cleaned style
// sheets so far (a sheet is taken as it is reached), `links` the addresses of
// the links by their numbers, `blocked()` how many remote loads were kept out.
//
// Only what the parser is done with goes out: the body's children but its
// last two. The parser adds only to the last child's open elements, and to
// the node just before an open table (content moved out of the table); every
// earlier child is finished. The frame takes copies of the cleaned nodes
// (importNode), so it never shares a node with the parser.
export function prepareMail(html, allowRemote) {
  const text = String(html);
  const doc = document.implementation.createHTMLDocument('');
  doc.open();
  const state = { allowRemote, blocked: 0, links: [] };
  let at = 0;
  let closed = false;
  const prep = { css: '', links: state.links, blocked: () => state.blocked, next };

  function takeStyles(root) {
    for (const s of Array.from(root.querySelectorAll('style'))) {
      const r = cleanCss(s.textContent || '', allowRemote);
      state.blocked += r.blocked;
      prep.css += r.css + '\n';
      s.remove();
    }
  }

  function feed() {
    if (at >= text.length) {
      doc.close();
      closed = true;
      return;
    }
    let end = Math.min(text.length, at + WRITE_CHARS);
    // Never between the two halves of a surrogate pair.
    if (end < text.length && (text.charCodeAt(end - 1) & 0xfc00) === 0xd800) end += 1;
    doc.write(text.slice(at, end));
    at = end;
  }

  function next(limit) {
    const wrap = doc.createElement('div');
    let count = 0;
    while (count < limit) {
      const body = doc.body;
      if (body && body.childNodes.length > (closed ? 0 : 2)) {
        const n = body.firstChild;
        count += 1 + (n.nodeType === 1 ? n.getElementsByTagName('*').length : 0);
        wrap.append(n);
        continue;
      }
      if (closed) break;
      feed();
    }
    // The head is finished once the body has begun.
    if (doc.head && (doc.body || closed)) takeStyles(doc.head);
    if (!wrap.firstChild) return null;
    takeStyles(wrap);
    current = state;
    readyCleaner();
    purifier.sanitize(wrap);
    return Array.from(wrap.childNodes);
  }

  return prep;
}
