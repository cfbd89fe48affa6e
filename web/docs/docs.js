// The API documentation page: shows the service's own /swagger.json. "Try it out" sends its
// requests to the origin the page came from, whatever host the document names.
(function () {
  'use strict';
  const root = document.getElementById('docs');
  fetch('/swagger.json', { headers: { Accept: 'application/json' } })
    .then((res) => {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res.json();
    })
    .then((spec) => {
      spec.host = window.location.host;
      spec.schemes = [window.location.protocol.replace(':', '')];
      if (spec.info && spec.info.title) document.title = spec.info.title;
      window.ui = SwaggerUIBundle({
        spec: spec,
        domNode: root,
        deepLinking: true,
        validatorUrl: null,
        presets: [SwaggerUIBundle.presets.apis],
        layout: 'BaseLayout',
      });
    })
    .catch((err) => {
      root.textContent = 'The API document /swagger.json could not be loaded: ' + err.message;
    });
})();
