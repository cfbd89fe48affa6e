// The viewer's elements, made in the <vyr-viewer> element's shadow root; viewer.js finds them
// by id (ids are the viewer's own there, so several viewers on one page do not meet).
export const markup = `<div class="shell">
  <header>
    <span class="brand">vyrservice <b>viewer</b></span>
    <span class="workspace">workspace <code id="workspace">…</code></span>
    <nav>
      <button id="open" title="Open a CAD file (or drop one on the page)">Open file…</button>
      <input id="file" type="file" multiple hidden>
      <button id="fit" title="Fit all (F)">Fit all</button>
      <select id="views" title="Standard views">
        <option value="">View…</option>
        <option value="iso">Isometric</option>
        <option value="front">Front</option>
        <option value="back">Back</option>
        <option value="left">Left</option>
        <option value="right">Right</option>
        <option value="top">Top</option>
        <option value="bottom">Bottom</option>
      </select>
      <select id="projection" title="Projection">
        <option value="perspective">Perspective</option>
        <option value="orthographic">Orthographic</option>
      </select>
      <label title="CAD edges"><input id="edges" type="checkbox" checked> Edges</label>
      <span class="section" title="Section plane">
        <select id="section-axis">
          <option value="">No section</option>
          <option value="x">Section X</option>
          <option value="y">Section Y</option>
          <option value="z">Section Z</option>
        </select>
        <input id="section-at" type="range" min="0" max="100" value="50" disabled>
        <label><input id="section-flip" type="checkbox"> flip</label>
      </span>
      <button id="share" title="Copy a link to this workspace">Share</button>
    </nav>
  </header>
  <div id="progress-bar"><div id="progress"></div><span id="progress-label"></span></div>
  <main>
    <aside id="side">
      <section class="panel tree-panel">
        <h2>Models <span class="actions"><button id="isolate" title="Show only the selection">Isolate</button><button id="show-all">Show all</button></span></h2>
        <div id="tree" role="tree"></div>
      </section>
      <section class="panel attributes-panel">
        <h2 id="selection-title">Nothing selected</h2>
        <dl id="attributes"></dl>
      </section>
    </aside>
    <div id="stage">
      <canvas id="view"></canvas>
      <div id="message" hidden></div>
      <form id="token-form" hidden autocomplete="off">
        <label for="token"><span class="why"></span></label>
        <span class="row"><input id="token" type="password" spellcheck="false" placeholder="API token"><button type="submit">Use token</button></span>
        <small>Kept for this tab only.</small>
      </form>
      <ul id="uploads"></ul>
      <div id="drop-hint">Drop CAD files to convert and add them</div>
    </div>
  </main>
  <footer id="stats">
    <span>models <b id="stat-models">0</b></span>
    <span>parts <b id="stat-parts">0</b></span>
    <span>triangles <b id="stat-triangles">0</b></span>
    <span>first geometry <b id="stat-first">–</b></span>
    <span>all geometry <b id="stat-last">–</b></span>
  </footer>
</div>`;
