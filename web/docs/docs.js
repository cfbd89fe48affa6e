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
      if (api.info && api.info.title) document.title = api.info.title;
      // Requests of "Try it out" go to this page's origin, whatever host the document names.
      const toThisOrigin = (request) => {
        const target = new URL(request.url, window.location.href);
        request.url = window.location.origin + target.pathname + target.search;
        return request;
      };
      window.ui = SwaggerUIBundle({
        url: '/swagger.json',
        requestInterceptor: toThisOrigin,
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
