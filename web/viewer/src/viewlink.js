// The view a share link carries in its fragment (#view=...): camera, projection, section,
// hidden parts and the selection. The fragment stays in the browser: the service never sees it.

// "view=<JSON, percent-encoded>" for the address's fragment.
export function viewToFragment(view) {
  return `view=${encodeURIComponent(JSON.stringify(view))}`;
}

// The view of an address's fragment ("#view=..." among other fragment parameters), or null
// when there is none or it cannot be read.
export function viewFromFragment(hash) {
  try {
    const text = new URLSearchParams(hash.replace(/^#/, '')).get('view');
    if (!text) return null;
    const view = JSON.parse(text);
    return view && typeof view === 'object' ? view : null;
  } catch {
    return null;
  }
}
