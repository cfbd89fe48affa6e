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
    .then((api) => {
      api.host = window.location.host;
      api.schemes = [window.location.protocol.replace(':', '')];
      if (api.info && api.info.title) document.title = api.info.title;
      window.ui = SwaggerUIBundle({
        spec: api,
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
